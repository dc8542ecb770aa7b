/*
 * Checks that bytes in memory get the right MIME type and that the shared magic database is
 * reference counted. flexproc_magic_acquire inflates the database for the first reference,
 * flexproc_magic_identify opens a handle for the calling thread when it needs one, and
 * flexproc_magic_release closes that handle and, with the last reference, frees the database. The
 * tests watch this through the global counters, so they compare differences from a starting value.
 * The references are process-wide, so each test has to give back what it acquired.
 */
#include "analysis/pinnix_filetype.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/analysis/pinnix_filetype_counters.h"
#include "tests/test_support.h"

using tarvik_test::read_file;

namespace {

// Null becomes text here, because building a std::string from a null pointer is undefined.
std::string identify(const std::string &bytes) {
    const char *type = flexproc_magic_identify(bytes.data(), bytes.size());
    return type ? type : "(null)";
}

// What the file command says of a path.
std::string file_command(const std::string &path) {
    // The quotes keep a path with spaces in one piece for the shell; the path itself must hold no
    // single quote. With -b the output leaves out the file name.
    std::string command = "file -b --mime-type '" + path + "'";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "(no file command)";
    char line[256] = {};
    std::string out = fgets(line, sizeof line, p) ? line : "";
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// This test program: an ELF executable.
std::string self_path() {
    char path[4096];
    // readlink adds no terminator and returns -1 on failure, so the string is built from the
    // returned length, or left empty.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Holds only while no reference is out, whatever tests ran before.
TEST(FileType, NoDatabaseNoAnswer) {
    EXPECT_EQ(flexproc_magic_identify("hello", 5), nullptr);
}

TEST(FileType, TwoReferencesInflateOnce) {
    int inflates = g_inflates;
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    // The second acquire just adds a reference to the database already inflated.
    EXPECT_EQ(g_inflates - inflates, 1);
    EXPECT_EQ(identify("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"), "application/pdf");
    flexproc_magic_release();  // closes this thread's handle, keeps the database
    EXPECT_EQ(identify("hello world\n"), "text/plain");
    flexproc_magic_release();  // the last reference frees it
    EXPECT_EQ(flexproc_magic_identify("hello world\n", 12), nullptr);
    ASSERT_EQ(flexproc_magic_acquire(), 0);  // a new generation: inflated again, handle reopened
    EXPECT_EQ(g_inflates - inflates, 2);
    EXPECT_EQ(identify("hello world\n"), "text/plain");
    flexproc_magic_release();
}

TEST(FileType, ReleaseClosesTheCallersHandle) {
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    // Taken after the acquires and before the first identify, so the one open counted below comes
    // from identify.
    int opens = g_opens, closes = g_closes;
    EXPECT_EQ(identify("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), "image/gif");
    EXPECT_EQ(identify("plain text\n"), "text/plain");  // the same handle
    EXPECT_EQ(g_opens - opens, 1);
    flexproc_magic_release();
    // The caller's handle closes although a reference remains; the next identify opens a second
    // one.
    EXPECT_EQ(g_closes - closes, 1);
    EXPECT_EQ(identify("plain text\n"), "text/plain");
    EXPECT_EQ(g_opens - opens, 2);
    flexproc_magic_release();
    // Two opens and two closes since the start, so no handle is left over.
    EXPECT_EQ(g_opens - g_closes, opens - closes);
}

TEST(FileType, UnbalancedReleaseFreesNothing) {
    int inflates = g_inflates;
    // Releases at zero must not be counted. If they took the count to -2, the two acquires below
    // would only bring it back to 0.
    flexproc_magic_release();  // no reference held
    flexproc_magic_release();
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    flexproc_magic_release();
    EXPECT_EQ(identify("hello world\n"), "text/plain");  // one reference still holds it
    flexproc_magic_release();
    flexproc_magic_release();  // again below zero: nothing happens
    EXPECT_EQ(flexproc_magic_identify("hello", 5), nullptr);
    // The stray releases neither freed the database early nor forced a second inflation.
    EXPECT_EQ(g_inflates - inflates, 1);
}

TEST(FileType, EdgeBuffers) {
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    // Null with a length is refused, while null with length 0 counts as an empty buffer.
    EXPECT_EQ(flexproc_magic_identify(nullptr, 4), nullptr);
    EXPECT_EQ(identify(""), "application/x-empty");
    EXPECT_STREQ(flexproc_magic_identify(nullptr, 0), "application/x-empty");
    std::string zeros(4096, '\0');
    EXPECT_EQ(identify(zeros), "application/octet-stream");
    flexproc_magic_release();
}

TEST(FileType, RealFilesAgreeWithTheFileCommand) {
    char dir_template[] = "/tmp/tarvik_filetype_XXXXXX";
    // mkdtemp writes the final name over the X characters, hence the writable array.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // A gzip file written by zlib, and an HTML page.
    const std::string gz = dir + "/sample.gz";
    gzFile out = gzopen(gz.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string text(20000, 'a');
    ASSERT_GT(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), 0);
    // Closing writes out what zlib still buffers; before that the file is incomplete.
    gzclose(out);
    const std::string html = dir + "/page.html";
    // The temporary stream closes at the end of this statement, so the page is on disk before it
    // is read.
    std::ofstream(html)
        << "<!DOCTYPE html>\n<html><head><title>t</title></head><body><p>x</p></body></html>\n";

    const std::string src = TARVIK_SOURCE_DIR;
    std::vector<std::string> paths = {
        gz,
        html,
        "/usr/lib/file/magic.mgc",
        src + "/tests/analysis/data/email/msg_01.txt",
        src + "/tests/analysis/data/email/msg_02.txt",
        src + "/tests/analysis/data/email/gen_expected.py",
        src + "/analysis/pinnix_filetype.cpp",
        src + "/tests/analysis/data/sample-spam.hdr",
    };
    // These may be absent on a machine, so they join the list only when readable.
    for (const char *optional :
         {"/usr/share/pixmaps/debian-logo.png", "/usr/share/doc/libtasn1-doc/libtasn1.pdf"})
        if (access(optional, R_OK) == 0) paths.push_back(optional);

    ASSERT_EQ(flexproc_magic_acquire(), 0);
    for (const std::string &path : paths) {
        std::string bytes = read_file(path);
        // An empty result would compare the type of no bytes with that of a real file.
        ASSERT_FALSE(bytes.empty()) << path;
        std::string expected = file_command(path);
        ASSERT_FALSE(expected.empty()) << path;
        EXPECT_EQ(identify(bytes), expected) << path;
    }
    // Fixed answers as well, so the test does not rest on agreement with the command alone.
    EXPECT_EQ(identify(read_file(gz)), "application/gzip");
    // libmagic reads an ELF file's dynamic section only through a file descriptor, so from bytes
    // alone a position-independent executable (which the file command calls
    // application/x-pie-executable) is a shared library.
    EXPECT_EQ(identify(read_file(self_path())), "application/x-sharedlib");
    EXPECT_EQ(identify(read_file(src + "/tests/analysis/data/email/msg_01.txt")), "message/rfc822");
    flexproc_magic_release();
    // The files go first because rmdir removes only an empty directory.
    unlink(gz.c_str());
    unlink(html.c_str());
    rmdir(dir.c_str());
}

}  // namespace
