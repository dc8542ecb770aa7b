/*
 * Checks the directory reader and the pattern search below it against real files in a scratch
 * directory under /tmp. The reader tests open a path, look at the joined pattern, read names until
 * null and close; the search tests walk matches from vq_find_first through vq_find_next to
 * vq_find_close. Since null or false can mean either the end or a failure, the tests load errno
 * with a known value first and check it afterwards. Several tests change the working directory,
 * which belongs to the whole process, so the fixture saves and restores it.
 */
#include "foundation/vq_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

class VqDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/vq_dir_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // With a null buffer getcwd allocates the result itself, which is why it is released with
        // free after the copy.
        char *cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        old_cwd_ = cwd;
        free(cwd);
    }
    void TearDown() override {
        // Go back first: a test may have left the process inside the tree about to be deleted, or
        // in a directory that no longer exists.
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void make_file(const std::string &name, const char *content = "") {
        int fd = open((root_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content, strlen(content)), static_cast<ssize_t>(strlen(content)));
        close(fd);
    }
    // Copies each name as it is read. A set hides duplicates, so a test that must notice a name
    // returned twice has to collect into a multiset instead.
    static std::set<std::string> list(vq_dir *d) {
        std::set<std::string> names;
        while (const char *n = vq_readdir(d)) names.insert(n);
        return names;
    }
    std::string root_;
    std::string old_cwd_;
};

TEST_F(VqDir, OneFileGivesDotDotDotAndTheFile) {
    make_file("only.txt", "hello");
    vq_dir *d = vq_opendir(root_.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->pattern), root_ + "/*");
    EXPECT_EQ(d->current, nullptr);
    std::multiset<std::string> names;
    // An arbitrary marker that must survive the whole loop; errno is the one thing that tells the
    // end of the directory from a read error.
    errno = 4321;
    while (const char *n = vq_readdir(d)) {
        EXPECT_EQ(n, d->current);
        names.insert(n);
    }
    EXPECT_EQ(errno, 4321);  // the end is no failure
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "only.txt"}));
    EXPECT_EQ(vq_readdir(d), nullptr);  // stays at the end
    EXPECT_EQ(vq_closedir(d), 0);
}

TEST_F(VqDir, RelativePathsAndTrailingSlash) {
    make_file("a");
    std::string parent = root_.substr(0, root_.rfind('/'));
    std::string base = root_.substr(root_.rfind('/') + 1);
    ASSERT_EQ(chdir(parent.c_str()), 0);
    for (const std::string &path : {base, base + "/", "./" + base}) {
        SCOPED_TRACE(path);
        vq_dir *d = vq_opendir(path.c_str());
        ASSERT_NE(d, nullptr);
        std::string want = parent + "/" + path;
        if (want.back() == '/') want.pop_back();
        EXPECT_EQ(std::string(d->pattern), want + "/*");  // joined, not resolved
        EXPECT_EQ(list(d), (std::set<std::string>{".", "..", "a"}));
        EXPECT_EQ(vq_closedir(d), 0);
    }
    ASSERT_EQ(chdir(root_.c_str()), 0);
    vq_dir *d = vq_opendir(".");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->pattern), root_ + "/./*");
    EXPECT_EQ(list(d), (std::set<std::string>{".", "..", "a"}));
    vq_closedir(d);
}

TEST_F(VqDir, TheRoot) {
    vq_dir *d = vq_opendir("/");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->pattern, "/*");
    std::set<std::string> names = list(d);
    EXPECT_TRUE(names.count("tmp"));
    vq_closedir(d);
}

TEST_F(VqDir, Errors) {
    errno = 0;
    EXPECT_EQ(vq_opendir(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(vq_opendir(""), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(vq_opendir((root_ + "/missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    make_file("plain");
    errno = 0;
    EXPECT_EQ(vq_opendir((root_ + "/plain").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);

    errno = 0;
    EXPECT_EQ(vq_readdir(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    // A non-null record with an invalid handle gets past a plain null check, so this covers the
    // handle test separately.
    vq_dir no_handle{};
    no_handle.handle = VQ_INVALID_FIND_HANDLE;
    errno = 0;
    EXPECT_EQ(vq_readdir(&no_handle), nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(vq_closedir(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

// Once its directory is removed, the process has no path for getcwd to return. A relative path
// then cannot be made absolute, and vq_opendir reports that as ENOMEM.
TEST_F(VqDir, NoCurrentDirectoryGivesNoMemory) {
    std::string gone = root_ + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    errno = 0;
    EXPECT_EQ(vq_opendir("x"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // An absolute path does not need the current directory.
    vq_dir *d = vq_opendir(root_.c_str());
    ASSERT_NE(d, nullptr);
    vq_closedir(d);
}

TEST_F(VqDir, NamesWithAnyBytes) {
    // The name holds a space, a backslash, a star and two bytes that are not valid UTF-8. All must
    // come back unchanged, and the star in a file name must not act as a wildcard.
    const std::string odd = "sp ace\\back\x80\xff*";
    make_file(odd);
    vq_dir *d = vq_opendir(root_.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(list(d).count(odd));
    vq_closedir(d);
}

TEST_F(VqDir, FindPatternsAndEntryRecords) {
    make_file("one.txt", "12345");
    make_file("two.txt");
    make_file("abc");
    make_file("ro");
    ASSERT_EQ(chmod((root_ + "/ro").c_str(), 0444), 0);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    // The target is relative to the directory of the link, so it resolves to root_/sub whatever
    // the working directory is.
    ASSERT_EQ(symlink("sub", (root_ + "/link").c_str()), 0);

    // Collects all names matching a pattern. A pattern without matches yields an empty set,
    // because vq_find_first then returns the invalid handle and there is nothing to close.
    auto find_all = [](const std::string &pattern) {
        std::set<std::string> names;
        vq_find_data fd{};
        vq_find_handle h = vq_find_first(pattern.c_str(), &fd);
        if (h == VQ_INVALID_FIND_HANDLE) return names;
        // vq_find_first has already filled in the first match, so the name is stored before asking
        // for the next one.
        do names.insert(fd.name);
        while (vq_find_next(h, &fd));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(vq_find_close(h), 0);
        return names;
    };
    EXPECT_EQ(find_all(root_ + "/*.txt"), (std::set<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(find_all(root_ + "/a?c"), (std::set<std::string>{"abc"}));
    // The question mark needs exactly one character: "abc" has a "c" after its "b", while "sub"
    // ends at the "b" and does not match.
    EXPECT_EQ(find_all(root_ + "/*b?"), (std::set<std::string>{"abc"}));
    EXPECT_EQ(find_all(root_ + "/one.txt"), (std::set<std::string>{"one.txt"}));
    EXPECT_EQ(find_all(root_ + "/**"),
              (std::set<std::string>{".", "..", "one.txt", "two.txt", "abc", "ro", "sub", "link"}));
    errno = 0;
    vq_find_data fd{};
    EXPECT_EQ(vq_find_first((root_ + "/*.none").c_str(), &fd), VQ_INVALID_FIND_HANDLE);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A trailing slash leaves an empty name pattern, which matches nothing, not even "." or "..".
    EXPECT_EQ(vq_find_first((root_ + "/").c_str(), &fd), VQ_INVALID_FIND_HANDLE);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(vq_find_first(nullptr, &fd), VQ_INVALID_FIND_HANDLE);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(vq_find_next(VQ_INVALID_FIND_HANDLE, &fd));
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(vq_find_close(VQ_INVALID_FIND_HANDLE), -1);
    EXPECT_EQ(errno, EBADF);

    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_EQ(find_all("*.txt"), (std::set<std::string>{"one.txt", "two.txt"}));

    // Entry records.
    vq_find_handle h = vq_find_first((root_ + "/*").c_str(), &fd);
    ASSERT_NE(h, VQ_INVALID_FIND_HANDLE);
    int seen = 0;
    do {
        std::string n = fd.name;
        struct stat st {};
        // lstat describes the link itself, so the time compared for "link" is its own and not that
        // of "sub".
        ASSERT_EQ(lstat((root_ + "/" + n).c_str(), &st), 0) << n;
        EXPECT_EQ(fd.last_write_time, vq_sys_filetime_from_timespec(&st.st_mtim)) << n;
        if (n == "one.txt") {
            EXPECT_EQ(fd.size, 5u);
            EXPECT_EQ(fd.attributes, VQ_FILE_ATTRIBUTE_NORMAL);
            seen++;
        } else if (n == "ro") {
            EXPECT_EQ(fd.attributes, VQ_FILE_ATTRIBUTE_READONLY);
            seen++;
        } else if (n == "sub" || n == "." || n == "..") {
            // Only the directory bit is compared, so other attributes may be set on these entries.
            EXPECT_EQ(fd.attributes & VQ_FILE_ATTRIBUTE_DIRECTORY, VQ_FILE_ATTRIBUTE_DIRECTORY) << n;
            EXPECT_EQ(fd.size, 0u);
            seen++;
        } else if (n == "link") {
            // A link to a directory carries both bits: the directory bit from its target and the
            // reparse point bit for being a link.
            EXPECT_EQ(fd.attributes, VQ_FILE_ATTRIBUTE_DIRECTORY | VQ_FILE_ATTRIBUTE_REPARSE_POINT);
            seen++;
        }
    } while (vq_find_next(h, &fd));
    // Counts one.txt, ro, sub, ".", ".." and link, so a missing entry cannot pass unnoticed.
    // two.txt and abc get only the time check.
    EXPECT_EQ(seen, 6);
    EXPECT_EQ(vq_find_close(h), 0);
}

}  // namespace
