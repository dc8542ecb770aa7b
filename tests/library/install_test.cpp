// The engine as a host developer gets it: installed into a prefix, found with pkg-config and
// find_package, and used by the example host in C compiled against the installed tree only.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string &command, int *status = nullptr) {
    // If the pipe cannot be opened, the result is empty and *status is left as it was. Callers
    // start it at -1 so that this case also fails their checks.
    std::string out;
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    int rc = pclose(p);
    // An end by signal becomes -1, a value no exit status can have.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Command output ends in a newline, and pkg-config may leave a space before it. Either would spoil
// the exact comparisons and the command lines built from the result.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The tests share one installed tree, made before the first of them and removed after the last.
// Some add to it, a compiled host and a consumer project, so the test that looks at the installed
// content is declared ahead of those.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/tarvik-install-XXXXXX";
        prefix_ = mkdtemp(pattern);
        int status = -1;
        run(std::string(TARVIK_CMAKE_COMMAND) + " --install " + TARVIK_BINARY_DIR + " --prefix " + prefix_, &status);
        // Kept for SetUp, which stops each test of the fixture if the installation did not
        // succeed.
        install_status_ = status;
    }
    static void TearDownTestSuite() { fs::remove_all(prefix_); }
    void SetUp() override {
        // A plain compiler cannot load a sanitizer-built library.
        if (std::string(TARVIK_SANITIZE_KIND) != "") GTEST_SKIP() << "sanitizer build";
        ASSERT_EQ(install_status_, 0);
    }
    // The variable is set for this one command, so pkg-config looks in the new prefix before its
    // usual folders.
    static std::string pkg_config(const std::string &args) {
        return trimmed(run("PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig pkg-config " + args));
    }
    // Static, because the suite-wide set-up runs without a fixture object, while gtest makes a new
    // object for each test.
    static inline std::string prefix_;
    static inline int install_status_ = -1;
};

TEST_F(InstallTest, InstallsTheLibraryHeadersProgramAndContentOnly) {
    // The name carries the major version alone: with a major version of 2 it would be
    // libtarvik.so.2.
    std::string soname = "libtarvik.so." + std::string(TARVIK_VERSION_MAJOR);
    EXPECT_TRUE(fs::is_symlink(prefix_ + "/lib/" + soname));
    EXPECT_FALSE(fs::exists(prefix_ + "/lib/libtarvik.so"));  // hosts dlopen the SONAME
    // readelf prints the SONAME in square brackets. Matching them too keeps a name ending in .1
    // from passing for one ending in .10.
    EXPECT_NE(run("readelf -d " + prefix_ + "/lib/" + soname).find("[" + soname + "]"), std::string::npos);
    for (const char *file : {"include/tarvik/tarvik.h", "include/tarvik/tarvik_checks.h", "bin/tarvik",
                             "share/tarvik/etc/tarvik.cfg", "share/tarvik/etc/README.etc", "share/tarvik/etc/vq_cert.pem",
                             "share/tarvik/samples/01-plain.eml", "share/tarvik/examples/host.c",
                             "lib/pkgconfig/tarvik.pc", "lib/cmake/tarvik/tarvikConfig.cmake",
                             "lib/cmake/tarvik/tarvikConfigVersion.cmake"})
        EXPECT_TRUE(fs::exists(prefix_ + "/" + file)) << file;
    // Nothing of the build's own: no test program, no static library, no test variant.
    for (const auto &entry : fs::recursive_directory_iterator(prefix_)) {
        // Only the last part of the path is examined, since the random part of the prefix could
        // itself happen to contain the word.
        std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("test"), std::string::npos) << entry.path();
        EXPECT_NE(entry.path().extension(), ".a") << entry.path();
    }
}

TEST_F(InstallTest, PkgConfigGivesTheIncludeFolderAndTheLibraryPath) {
    EXPECT_EQ(pkg_config("--cflags tarvik"), "-I" + prefix_ + "/include/tarvik");
    // The flags name no tarvik library, because the host opens it at run time and needs only the
    // loader functions.
    EXPECT_EQ(pkg_config("--libs tarvik"), "-ldl");
    EXPECT_EQ(pkg_config("--variable=library tarvik"),
              prefix_ + "/lib/libtarvik.so." + std::string(TARVIK_VERSION_MAJOR));
}

TEST_F(InstallTest, ExampleHostBuiltFromTheInstalledTreeScoresASample) {
    std::string host = prefix_ + "/host";
    int status = -1;
    // The shell expands both pkg-config calls, so the compiler gets the flags that a host's own
    // build would get. With -Werror a warning from the installed header or the example fails the
    // test.
    run(std::string(TARVIK_C_COMPILER) + " -Wall -Werror $(PKG_CONFIG_PATH=" + prefix_ +
            "/lib/pkgconfig pkg-config --cflags tarvik) " + prefix_ + "/share/tarvik/examples/host.c -o " + host +
            " $(PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig pkg-config --libs tarvik)",
        &status);
    ASSERT_EQ(status, 0);
    std::string out = run("cd " + prefix_ + " && " + host + " " + pkg_config("--variable=library tarvik") + " " +
                              prefix_ + "/share/tarvik/etc " + prefix_ + "/share/tarvik/samples/01-plain.eml",
                          &status);
    EXPECT_EQ(status, 0) << out;
    // Finding the text at position 0 makes this a test of how the output begins: the score line
    // first, the header line directly after it.
    EXPECT_EQ(out.rfind("score 0\nheader v=2.4 ", 0), 0u) << out;
}

// The installed program finds its library and configuration beside itself, from any folder.
TEST_F(InstallTest, TheInstalledProgramUsesTheInstalledLibraryAndConfiguration) {
    int status = -1;
    std::string help = run(prefix_ + "/bin/tarvik --help", &status);
    EXPECT_EQ(status, 0);
    // The default paths still contain "bin/..", which shows that they are built from the program's
    // own folder.
    EXPECT_NE(help.find("defaults: --lib " + prefix_ + "/bin/../lib/libtarvik.so." + TARVIK_VERSION_MAJOR +
                        " --config-dir " + prefix_ + "/bin/../share/tarvik/etc"),
              std::string::npos)
        << help;
    // Started from the root folder, so a path that depended on the working folder would not be
    // found.
    std::string out = run("cd / && " + prefix_ + "/bin/tarvik --log-level 3 score " + prefix_ +
                              "/share/tarvik/samples/01-plain.eml",
                          &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("  score 0\n  header v=2.4 "), std::string::npos) << out;
}

TEST_F(InstallTest, FindPackageGivesTheTargetWithTheLibraryPath) {
    std::string project = prefix_ + "/consumer";
    fs::create_directories(project);
    FILE *f = fopen((project + "/CMakeLists.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The ${...} parts are for CMake to expand. The project prints the target's two properties as
    // status messages, which go to standard output and so can be searched below.
    fputs("cmake_minimum_required(VERSION 3.25)\nproject(consumer C)\nfind_package(tarvik REQUIRED)\n"
          "get_target_property(lib tarvik::tarvik TARVIK_LIBRARY)\n"
          "get_target_property(inc tarvik::tarvik INTERFACE_INCLUDE_DIRECTORIES)\n"
          "message(STATUS \"tarvik-library=${lib}\")\nmessage(STATUS \"tarvik-include=${inc}\")\n"
          "add_executable(host ${HOST_SOURCE})\ntarget_link_libraries(host PRIVATE tarvik::tarvik)\n",
          f);
    fclose(f);
    int status = -1;
    // Configuring and building are joined with &&, so the one status covers both, and a failed
    // configuration is not followed by a build.
    std::string out = run(std::string(TARVIK_CMAKE_COMMAND) + " -S " + project + " -B " + project +
                              "/build -DCMAKE_PREFIX_PATH=" + prefix_ + " -DHOST_SOURCE=" + prefix_ +
                              "/share/tarvik/examples/host.c && " + TARVIK_CMAKE_COMMAND + " --build " + project +
                              "/build",
                          &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("tarvik-library=" + prefix_ + "/lib/libtarvik.so." + TARVIK_VERSION_MAJOR), std::string::npos)
        << out;
    EXPECT_NE(out.find("tarvik-include=" + prefix_ + "/include/tarvik"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(project + "/build/host"));
}

// The build tree's own example host (also built under the sanitizers) on every sample.
TEST(ExampleHost, ScoresEverySampleThroughTheBuiltLibrary) {
    // This test stands outside the fixture, so the skip for sanitizer builds does not apply to it.
    // The host runs in a temporary folder, and whatever it writes to its working folder is removed
    // at the end.
    char pattern[] = "/tmp/tarvik-host-XXXXXX";
    std::string work = mkdtemp(pattern);
    for (const auto &entry : fs::directory_iterator(std::string(TARVIK_SOURCE_DIR) + "/samples")) {
        int status = -1;
        std::string out = run("cd " + work + " && " + TARVIK_EXAMPLE_HOST + " " + TARVIK_LIBRARY_PATH + " " +
                                  TARVIK_SOURCE_DIR + "/tools/etc " + entry.path().string(),
                              &status);
        EXPECT_EQ(status, 0) << entry.path();
        // The score may differ from sample to sample, so only the shape is checked: a score line
        // at the start and a header line after a line break.
        EXPECT_EQ(out.rfind("score ", 0), 0u) << out;
        EXPECT_NE(out.find("\nheader v=2.4 "), std::string::npos) << out;
    }
    int status = -1;
    // Two arguments are one short of library, configuration folder and message, and the host
    // answers with status 2. A complete command line with an unreadable message gives 1 instead,
    // so a caller can tell the two apart.
    run(std::string(TARVIK_EXAMPLE_HOST) + " only-two-arguments " + TARVIK_SOURCE_DIR, &status);
    EXPECT_EQ(status, 2);
    run("cd " + work + " && " + TARVIK_EXAMPLE_HOST + " " + TARVIK_LIBRARY_PATH + " " + TARVIK_SOURCE_DIR +
            "/tools/etc /nonexistent",
        &status);
    EXPECT_EQ(status, 1);
    fs::remove_all(work);
}

}  // namespace
