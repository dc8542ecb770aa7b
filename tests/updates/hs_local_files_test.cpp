// The loader's cache directory: listing, pruning (partial, empty and old files, the safe file,
// checksum files), the serial marker, removal above a serial, the start-up clean-up over the
// package and current sets, and the cache and states directories.
#include "updates/hs_local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/net_module.h"
#include "tests/updates/hs_cache_support.h"

using namespace cfe_test;
using namespace hs_test;
using Files = std::vector<std::string>;

namespace {

// Runs the cache directory functions on real files in a temporary directory and compares what is
// left. The tests create files with put() and serial sets with state(), call one function, then
// check files(), the remaining sets and the log. The cache path and signature type are plain
// pointers in the configuration, so a test that redirects one puts the old value back. The tables
// reuse one directory and one source for all their rows, which is why each row starts by deleting
// what the previous one left. The helper serials() wraps the listing call and releases its result.
class LocalFiles : public CacheDir {
  protected:
    std::vector<uint32_t> serials(const char *extension, std::string *error = nullptr) {
        uint32_t *list = nullptr, count = 0;
        char text[256] = "";
        int rc = get_local_serials(hs_loader_get(), extension, &list, &count, text, sizeof text);
        if (error) *error = text;
        // On failure the range is empty whatever count holds, so the result does not depend on the
        // outputs of a failed call.
        std::vector<uint32_t> out(list, list + (rc == 0 ? count : 0));
        // The list is handed over to the caller, who frees it.
        free(list);
        return out;
    }
};

TEST_F(LocalFiles, ListingTakesExactlySerialDotExtension) {
    // Names that nearly match: 412.fsl.part and 9.fslx do not end in .fsl, a.fsl and .fsl have no
    // number, and 4294967296 is one more than 32 bits can hold, while 4294967295 still fits.
    for (const char *name : {"410.fsl", "411.fsl", "412.fsl.part", "413.fsl", "9.fslx", "a.fsl", "4294967296.fsl",
                             "4294967295.fsl", ".fsl", "7-zdata.txt", "12.cksum.txt"})
        put(name);
    // The serials are expected in ascending order, which a directory read does not promise by
    // itself.
    EXPECT_EQ(serials("fsl"), (std::vector<uint32_t>{410, 411, 413, 4294967295u}));
    EXPECT_EQ(serials("cksum.txt"), (std::vector<uint32_t>{12}));
    std::string error;
    EXPECT_TRUE(serials("hs2.z.aes", &error).empty());
    // An empty listing is an error with a text of its own, distinct from the unreadable directory
    // below.
    EXPECT_EQ(error, "No cached serial numbers");
    cfg_current()->mu_cache_path = const_cast<char *>("/nonexistent-tarvik-cache");
    EXPECT_TRUE(serials("fsl", &error).empty());
    EXPECT_EQ(error, "Can not read cache directory /nonexistent-tarvik-cache--No such file or directory");
    cfg_current()->mu_cache_path = cache_.data();
}

// Partial and empty files go first, then all but the newest two and the safe one. In the first row
// 412.fsl.part and the empty 413.fsl go, leaving 410, 411 and 414, of which 410 is the oldest and
// goes too. An empty file therefore never takes one of the two places. With checksum files on,
// those are pruned alike, but not when there is just one data file.
TEST_F(LocalFiles, PruningTable) {
    struct Case {
        const char *name;
        // A trailing colon marks a file to be created empty; it is not part of the name.
        Files before;
        const char *safe_set;  // srl_set.safe text, or null
        bool checksums;
        // In the row without data files the call returns 1, yet the partial file is gone: a
        // failure does not mean that nothing was removed.
        int result;
        Files after;
    } cases[] = {
        {"partial, empty and oldest go",
         {"410.fsl", "411.fsl", "412.fsl.part", "413.fsl:", "414.fsl"},
         nullptr,
         false,
         0,
         {"411.fsl", "414.fsl"}},
        {"a true suffix: the text also occurs earlier in the name",
         {"1.fsl.part.fsl.part", "2.fsl:", "3.fsl", "4.fsl"},
         nullptr,
         false,
         0,
         {"3.fsl", "4.fsl"}},
        {"other extensions and names stay",
         {"1.fslx.part", "2.xfsl:", "3.fsl", "4.fsl", "5.fsl", "notes.txt"},
         nullptr,
         false,
         0,
         {"1.fslx.part", "2.xfsl", "4.fsl", "5.fsl", "notes.txt"}},
        {"the safe file survives beside the newest two",
         {"400.fsl", "410.fsl", "411.fsl", "412.fsl"},
         "sp\nfsl 400 0\n",
         false,
         0,
         {"400.fsl", "411.fsl", "412.fsl"}},
        {"a safe serial of the newest changes nothing", {"410.fsl", "411.fsl"}, "sp\nfsl 411 0\n", false, 0,
         {"410.fsl", "411.fsl"}},
        {"one file is never pruned", {"410.fsl", "1.cksum.txt", "2.cksum.txt", "3.cksum.txt"}, nullptr, true, 0,
         {"1.cksum.txt", "2.cksum.txt", "3.cksum.txt", "410.fsl"}},
        {"checksum files for the newest two",
         {"1.fsl", "2.fsl", "3.fsl", "1.cksum.txt", "2.cksum.txt", "3.cksum.txt"},
         nullptr,
         true,
         0,
         {"2.cksum.txt", "2.fsl", "3.cksum.txt", "3.fsl"}},
        {"no checksum files to list fails", {"1.fsl", "2.fsl"}, nullptr, true, 1, {"1.fsl", "2.fsl"}},
        {"no data files fails", {"1.fsl.part"}, nullptr, false, 1, {}},
    };
    mu_source *fsl = source("fsl", "fsl", "fsl");
    ASSERT_NE(fsl, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : files()) unlink(path(f).c_str());
        // files() does not show the states directory, so the safe set has to be removed separately
        // or it would protect a serial in the next row.
        unlink(path("states/srl_set.safe").c_str());
        // Taken by value, since the colon is stripped from the copy.
        for (std::string f : c.before) {
            bool empty = f.back() == ':';
            if (empty) f.pop_back();
            put(f, empty ? "" : "data");
        }
        if (c.safe_set) state("srl_set.safe", c.safe_set);
        fsl->checksum_files = c.checksums;
        char error[256] = "";
        EXPECT_EQ(hs_loader_prune_files(hs_loader_get(), fsl, error, sizeof error), c.result) << error;
        EXPECT_EQ(files(), c.after);
    }
    // Repeat a simple case with a fresh log, to check the text and level for a partial and for an
    // old file.
    clear_logs();
    for (const std::string &f : files()) unlink(path(f).c_str());
    put("5.fsl.part");
    put("6.fsl");
    put("7.fsl");
    put("8.fsl");
    char error[256] = "";
    fsl->checksum_files = 0;
    EXPECT_EQ(hs_loader_prune_files(hs_loader_get(), fsl, error, sizeof error), 0);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2191, "Removed partial fsl file " + path("5.fsl.part")));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2190, "Removed fsl file " + path("6.fsl") + "."));
}

TEST_F(LocalFiles, OldFilesBelowKeep) {
    put("1.fsl");
    const uint32_t list[] = {1, 2};
    char error[256] = "";
    // Keeping 3 of a list of 2 removes nothing. The next call depends on that: its error is about
    // 2.fsl, so 1.fsl must still be there.
    EXPECT_EQ(hs_loader_remove_old_files(list, 2, 3, "fsl", "fsl", error, sizeof error), 0);
    // Keeping 0 tries both. 2.fsl was never created, so the call fails and names it, but 1.fsl is
    // removed all the same.
    EXPECT_EQ(hs_loader_remove_old_files(list, 2, 0, "fsl", "fsl", error, sizeof error), 1);
    EXPECT_EQ(std::string(error), "Could not remove file " + path("2.fsl") + "--No such file or directory");
    EXPECT_FALSE(exists("1.fsl"));
}

// The marker is an empty file whose name carries the serial. Writing one removes the other markers
// that have a number, here 5 and 77; x-zdata.txt and -zdata.txt have none and stay.
TEST_F(LocalFiles, SerialMarkerIsTheOnlyOne) {
    for (const char *name : {"5-zdata.txt", "77-zdata.txt", "x-zdata.txt", "-zdata.txt", "8123.hs2.z.aes"}) put(name);
    hs_loader_write_serial_marker(hs_loader_get(), 8123, 8123);
    EXPECT_EQ(files(), (Files{"-zdata.txt", "8123-zdata.txt", "8123.hs2.z.aes", "x-zdata.txt"}));
    EXPECT_EQ(read("8123-zdata.txt"), "");
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "Removing old style micro-updates file " + path("77-zdata.txt")));
    // The last argument names the marker: with 8123 and 8124 the file is 8124-zdata.txt, and the
    // one written just before goes like any other old marker.
    hs_loader_write_serial_marker(hs_loader_get(), 8123, 8124);
    EXPECT_EQ(files(), (Files{"-zdata.txt", "8123.hs2.z.aes", "8124-zdata.txt", "x-zdata.txt"}));
}

TEST_F(LocalFiles, RemoveNewerFiles) {
    for (const char *name : {"5.fsl", "6.fsl", "70.fsl", "6.fsl.part", "9.cksum.txt"}) put(name);
    // The given serial itself stays and higher ones go. 6.fsl.part and 9.cksum.txt are above 5 too
    // but have another extension.
    EXPECT_EQ(hs_loader_remove_newer_files("fsl", 5), 0);
    EXPECT_EQ(files(), (Files{"5.fsl", "6.fsl.part", "9.cksum.txt"}));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2195, "Removed file " + path("70.fsl") + "."));
    cfg_current()->mu_cache_path = const_cast<char *>("/nonexistent-tarvik-cache");
    // An unreadable directory returns 1 and logs an error, even though there is nothing to remove.
    EXPECT_EQ(hs_loader_remove_newer_files("fsl", 0), 1);
    cfg_current()->mu_cache_path = cache_.data();
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2192,
                       "Can not read cache directory /nonexistent-tarvik-cache--No such file or directory"));
}

// Decides from the signature types of the two sets and the configured one whether cached files
// still fit. In the first row the current set has the configured type and serial 5 while the
// package has another type, so the files of serial 9 go and those of 1 and 5 stay. In each
// successful row the package set is gone afterwards; the current set goes just where all the files
// go.
TEST_F(LocalFiles, CleanCacheTable) {
    const Files all{"1.cksum.txt", "1.hs2.z.aes", "5.cksum.txt", "5.hs2.z.aes", "9.cksum.txt", "9.hs2.z.aes"};
    struct Case {
        const char *name;
        // The first line of a set is its signature type; each further line is a source name, a
        // major and a minor serial.
        const char *package;  // srl_set.package text or null
        const char *current;  // srl_set.current text or null
        const char *configured;
        // With updates off, files of another type are kept in each of these rows.
        bool updates;
        // Matters when there is a current set alone: a type mismatch is left alone after a clean
        // stop and clears everything after a crash.
        bool crashed;
        // The failing row has a package set without a signatures line; it returns 1 and leaves
        // both the files and the set in place.
        int result;
        Files after;
        bool package_after, current_after;
    } cases[] = {
        {"both, configured is current, differing package: above current", "old\nsignatures 1 1\n",
         "new\nsignatures 5 5\n", "new", true, false, 0,
         {"1.cksum.txt", "1.hs2.z.aes", "5.cksum.txt", "5.hs2.z.aes"}, false, true},
        {"both of one type: nothing but the package file", "sp\nsignatures 1 1\n", "sp\nsignatures 5 5\n", "sp", true,
         false, 0, all, false, true},
        {"both, configured differs from both types: all go", "old\nsignatures 1 1\n", "mid\nsignatures 5 5\n", "new",
         true, false, 0, {}, false, false},
        {"both, configured differs, updates off: files stay", "old\nsignatures 1 1\n", "mid\nsignatures 5 5\n", "new",
         false, false, 0, all, false, true},
        {"both, current is package, configured differs: files stay", "old\nsignatures 1 1\n",
         "old\nsignatures 5 5\n", "new", true, false, 0, all, false, true},
        {"package only, its type: above the package serial", "sp\nsignatures 5 5\n", nullptr, "sp", true, false, 0,
         {"1.cksum.txt", "1.hs2.z.aes", "5.cksum.txt", "5.hs2.z.aes"}, false, false},
        {"package only, other type, updates on: all go", "old\nsignatures 5 5\n", nullptr, "sp", true, false, 0, {},
         false, false},
        {"package only, other type, updates off: files stay", "old\nsignatures 5 5\n", nullptr, "sp", false, false, 0,
         all, false, false},
        {"current only, other type, clean stop: nothing", nullptr, "old\nsignatures 5 5\n", "sp", true, false, 0, all,
         false, true},
        {"current only, other type, after a crash: all and the current set", nullptr, "old\nsignatures 5 5\n", "sp",
         true, true, 0, {}, false, false},
        {"current only, other type, crash, updates off: nothing", nullptr, "old\nsignatures 5 5\n", "sp", false,
         true, 0, all, false, true},
        {"current only, its type, crash: nothing", nullptr, "sp\nsignatures 5 5\n", "sp", true, true, 0, all, false,
         true},
        {"a set without signatures fails", "sp\nfsl 5 5\n", nullptr, "sp", true, false, 1, all, true, false},
        {"neither set: nothing", nullptr, nullptr, "sp", true, true, 0, all, false, false},
    };
    source("signatures", "sp", "hs2.z.aes", MU_KIND_SIGNATURE);
    // The rows point this setting at string literals, so the original pointer is kept and put back
    // after the loop.
    char *saved_type = config()->mu_signature_type;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : files()) unlink(path(f).c_str());
        unlink(path("states/srl_set.package").c_str());
        unlink(path("states/srl_set.current").c_str());
        for (const std::string &f : all) put(f);
        if (c.package) state("srl_set.package", c.package);
        if (c.current) state("srl_set.current", c.current);
        config()->mu_signature_type = const_cast<char *>(c.configured);
        config()->enable_micro_updates = c.updates;
        // The flag outlives the row, so it is set each time and returned to clean at the end.
        set_clean_shutdown(c.crashed ? 0 : 1);
        EXPECT_EQ(hs_loader_clean_cache(hs_loader_get()), c.result);
        EXPECT_EQ(files(), c.after);
        EXPECT_EQ(state_exists("srl_set.package"), c.package_after);
        EXPECT_EQ(state_exists("srl_set.current"), c.current_after);
    }
    config()->mu_signature_type = saved_type;
    set_clean_shutdown(1);
}

// No source is registered here, so the call fails although a usable current set exists.
TEST_F(LocalFiles, CleanCacheWithoutSignaturesSource) {
    state("srl_set.current", "sp\nsignatures 5 5\n");
    EXPECT_EQ(hs_loader_clean_cache(hs_loader_get()), 1);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2197, "Cannot find the \"signatures\" source"));
}

TEST_F(LocalFiles, EnsureDirectories) {
    // Neither a nor a/b exists yet, so the missing parents have to be created as well.
    const std::string made = dir_ + "/a/b/micro_updates";
    EXPECT_EQ(mu_ensure_directory(made.c_str(), '/', "micro-update"), 0);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2435, "Attempting to create micro-update directory " + made + "."));
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    clear_logs();
    // A directory that is already there succeeds without the creation message.
    EXPECT_EQ(mu_ensure_directory(made.c_str(), '/', "micro-update"), 0);
    EXPECT_TRUE(lines_with_code(2435).empty());

    put("plain");
    EXPECT_EQ(mu_ensure_directory(path("plain").c_str(), '/', "var"), 1);
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2437, "var directory " + path("plain") + " must be a writeable directory."));
    // A parent that is a plain file makes creation impossible, which has to be reported as a
    // failure.
    EXPECT_EQ(mu_ensure_directory(path("plain/below").c_str(), '/', "var"), 1);

    // The states directory of the cache path.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/states'").c_str()), 0);
    EXPECT_EQ(mu_ensure_states_directory(), 0);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2438, "Attempting to create micro-update directory " + dir_ + "/states."));
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/states'").c_str()), 0);
    // A plain file now takes the name of the states directory, so it can be neither used nor
    // created.
    put("states");
    EXPECT_EQ(mu_ensure_states_directory(), 1);
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2440, "Micro-update directory " + dir_ + "/states must be a writeable directory."));
    unlink(path("states").c_str());
    ASSERT_EQ(mkdir(path("states").c_str(), 0700), 0);

    // Root can write despite mode 0500, so the read-only case would not fail there and is left
    // out.
    if (geteuid() != 0) {
        const std::string locked = path("locked");
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        EXPECT_EQ(mu_ensure_directory(locked.c_str(), '/', "var"), 1);
        EXPECT_TRUE(logged(HOST_LOG_WARNING, 2437, "var directory " + locked + " must be a writeable directory."));
        chmod(locked.c_str(), 0700);
    }
}

}  // namespace
