/*
 * Tests path building, error records and whole-file operations on real files in a temporary
 * directory. A FilePath joins its name to its parent's path when c_str is first called, and the
 * file operations work on that path. They return false on failure and leave the failed operation
 * and the system's message in a FileError, which the tests compare with the text for the expected
 * errno. Files are also inspected through plain system calls, so a fault shared by reading and
 * writing would still show.
 */
#include "foundation/vq_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "foundation/vq_safestr.h"
#include "tests/test_support.h"

using tarvik_test::read_file;

namespace {

// Takes the expected message from the same function, so the tests do not depend on the wording of
// the system's error texts.
std::string error_text(int errnum) {
    char buf[512];
    vq_strerror_r(errnum, buf, sizeof buf);
    return buf;
}

// Copies by length, so zero bytes inside the buffer survive; a buffer without data counts as
// empty.
std::string text(const StringBuffer &b) {
    return b.data ? std::string(b.data, b.len) : std::string();
}

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vq_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// A new path is stale until c_str builds it. Resolving "b" needs the full path of "a", so one call
// clears the flag on both.
TEST(FilePathResolve, ParentsAndStaleness) {
    FilePath tmp("/tmp");
    FilePath a("a", &tmp);
    FilePath b("b", &a);
    EXPECT_TRUE(b.stale);
    EXPECT_TRUE(a.stale);
    EXPECT_STREQ(b.c_str(), "/tmp/a/b");
    EXPECT_FALSE(b.stale);
    EXPECT_FALSE(a.stale) << "the parent is resolved first";
    EXPECT_STREQ(a.c_str(), "/tmp/a");
    EXPECT_EQ(b.full_path.len, 8u);

    FilePath alone("name.txt");
    EXPECT_STREQ(alone.c_str(), "name.txt");
    FilePath empty("");
    EXPECT_STREQ(empty.c_str(), "");
    // A parent with an empty path still contributes the separator: "" plus "/" plus "x" gives
    // "/x", an absolute path.
    FilePath in_empty("x", &empty);
    EXPECT_STREQ(in_empty.c_str(), "/x");
    FilePath null_name(nullptr);
    EXPECT_STREQ(null_name.c_str(), "");
}

TEST(FileErrorSet, StoresOperationAndSystemText) {
    FileError e;
    e.set("open", ENOENT);
    EXPECT_STREQ(e.operation, "open");
    EXPECT_EQ(text(e.text), error_text(ENOENT));
    e.set("read", EACCES);
    EXPECT_STREQ(e.operation, "read");
    EXPECT_EQ(text(e.text), error_text(EACCES)) << "the text is replaced, not appended";
    // No system error has this number, so the text falls back to the generic form with the number
    // in it.
    e.set("write", 123456);
    EXPECT_EQ(text(e.text), "Unknown error 123456");
    EXPECT_LE(e.text.len, 511u);
}

// The cases hold carriage returns, line feeds, 0x1A and a zero byte, which a text mode or a C
// string copy would change or cut off. The empty case checks that reading nothing still gives a
// buffer with a NUL.
TEST_F(FileTest, RoundTripsBytesExactly) {
    FilePath d(dir_.c_str());
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"ctl", std::string("\x1a\x0d\x0a\x00", 4)},
        {"crlf", "line1\r\nline2\n\r\x1a"},
        {"one", "x"},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        FilePath f(c.name, &d);
        FileError e;
        ASSERT_TRUE(f.write_file(vq_string{c.bytes.data(), c.bytes.size()}, e)) << c.name;
        EXPECT_EQ(read_file(f.c_str()), c.bytes) << c.name;
        // Starts with old contents to show that read_file replaces the buffer rather than
        // appending to it.
        StringBuffer out("previous contents");
        ASSERT_TRUE(f.read_file(out, e)) << c.name;
        EXPECT_EQ(text(out), c.bytes) << c.name;
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.data[out.len], '\0') << "NUL behind the data";
    }
}

TEST_F(FileTest, LargeFileRoundTripAndGrowingFile) {
    // A fixed seed gives the same bytes on every run.
    std::mt19937 rng(1);
    // 3 MiB plus 17 makes 3145745 bytes, an odd size that leaves a partial piece at the end of any
    // even-sized chunking.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (char &ch : big) ch = static_cast<char>(rng());
    FilePath d(dir_.c_str());
    FilePath f("big", &d);
    FileError e;
    ASSERT_TRUE(f.write_file(vq_string{big.data(), big.size()}, e));
    StringBuffer out;
    ASSERT_TRUE(f.read_file(out, e));
    // The lengths must agree before memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(out.len, big.size());
    EXPECT_EQ(memcmp(out.data, big.data(), big.size()), 0);

    // Rewriting with shorter content truncates.
    ASSERT_TRUE(f.write_file(vq_string{"abc", 3}, e));
    ASSERT_TRUE(f.read_file(out, e));
    EXPECT_EQ(text(out), "abc");
}

TEST_F(FileTest, WrittenFileIsPrivateToItsOwner) {
    // This mask alone would let a file be created as 0644, so the 0600 checked below has to come
    // from write_file. The mask is process-wide and is put back right after the write.
    mode_t old = umask(022);
    FilePath d(dir_.c_str());
    FilePath f("private", &d);
    FileError e;
    ASSERT_TRUE(f.write_file(vq_string{"k", 1}, e));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, ReadFailures) {
    FilePath d(dir_.c_str());
    FileError e;
    StringBuffer out("keep");

    // A directory is not a regular file; the operation stays as it was.
    e.operation = "earlier";
    EXPECT_FALSE(d.read_file(out, e));
    EXPECT_EQ(text(e.text), "Not a regular file");
    EXPECT_STREQ(e.operation, "earlier");
    EXPECT_EQ(text(out), "keep");

    FilePath missing("missing", &d);
    EXPECT_FALSE(missing.read_file(out, e));
    // The file is examined before it is opened, so a missing file is reported by "stat" and an
    // unreadable one, further down, by "open".
    EXPECT_STREQ(e.operation, "stat");
    EXPECT_EQ(text(e.text), error_text(ENOENT));

    if (geteuid() != 0) {  // root reads anything
        FilePath locked("locked", &d);
        ASSERT_TRUE(locked.write_file(vq_string{"x", 1}, e));
        // Mode 0 still allows stat, which needs search permission on the directory only; the
        // failure therefore comes at the open.
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        EXPECT_FALSE(locked.read_file(out, e));
        EXPECT_STREQ(e.operation, "open");
        EXPECT_EQ(text(e.text), error_text(EACCES));
    }
}

TEST_F(FileTest, WriteFailures) {
    FilePath d(dir_.c_str());
    FileError e;
    FilePath nodir("nodir", &d);
    FilePath inside("f", &nodir);
    EXPECT_FALSE(inside.write_file(vq_string{"x", 1}, e));
    EXPECT_STREQ(e.operation, "open");
    EXPECT_EQ(text(e.text), error_text(ENOENT));

    // A directory in place of the file.
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    FilePath sub("sub", &d);
    EXPECT_FALSE(sub.write_file(vq_string{"x", 1}, e));
    EXPECT_STREQ(e.operation, "open");
    EXPECT_EQ(text(e.text), error_text(EISDIR));
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the directory stays";
}

TEST_F(FileTest, FailedWriteRemovesTheFile) {
    // A file size limit makes the write fail part way (EFBIG instead of SIGXFSZ).
    struct Restore {
        rlimit lim;
        void (*handler)(int);
        // Puts the limit and the signal handler back when the test ends; both apply to the whole
        // process and would disturb later tests.
        ~Restore() {
            setrlimit(RLIMIT_FSIZE, &lim);
            signal(SIGXFSZ, handler);
        }
    } restore;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &restore.lim), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write returns EFBIG and the
    // error path can be tested.
    restore.handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = restore.lim;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
    // again.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    FilePath d(dir_.c_str());
    FilePath f("toolarge", &d);
    // 10000 bytes against a limit of 4096: part of the data fits, so there is a partial file to
    // clean up.
    std::string data(10000, 'z');
    FileError e;
    EXPECT_FALSE(f.write_file(vq_string{data.data(), data.size()}, e));
    EXPECT_STREQ(e.operation, "write");
    EXPECT_EQ(text(e.text), error_text(EFBIG));
    EXPECT_NE(access(f.c_str(), F_OK), 0) << "the partly written file is removed";

    // Within the limit the same call succeeds.
    EXPECT_TRUE(f.write_file(vq_string{data.data(), 4096}, e));
}

TEST_F(FileTest, UnlinkAndRename) {
    FilePath d(dir_.c_str());
    FilePath temp("cache.temp", &d);
    FilePath final_name("cache", &d);
    FileError e;

    // Neither file exists yet, so both unlink and rename have to fail with ENOENT.
    EXPECT_FALSE(temp.unlink(e));
    EXPECT_STREQ(e.operation, "unlink");
    EXPECT_EQ(text(e.text), error_text(ENOENT));
    EXPECT_FALSE(temp.rename_to(final_name, e));
    EXPECT_STREQ(e.operation, "rename");
    EXPECT_EQ(text(e.text), error_text(ENOENT));

    ASSERT_TRUE(final_name.write_file(vq_string{"old", 3}, e));
    ASSERT_TRUE(temp.write_file(vq_string{"new", 3}, e));
    // An existing target is replaced.
    ASSERT_TRUE(temp.rename_to(final_name, e));
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    StringBuffer out;
    ASSERT_TRUE(final_name.read_file(out, e));
    EXPECT_EQ(text(out), "new");

    ASSERT_TRUE(final_name.unlink(e));
    EXPECT_NE(access(final_name.c_str(), F_OK), 0);
}

}  // namespace
