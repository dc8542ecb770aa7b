// The complete cache written over a real hot-set store and read back by an independent decoder
// (tests/updates/data/block_codec.py, Python's hashlib): the entry lines, the checksum file's
// two lines, and that a failed or killed write leaves the files of the same serial on disk
// byte for byte.
#include "updates/complete_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

// A file that cannot be opened reads as an empty string, so an empty result alone does not tell a
// missing file from an empty one.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spill(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns what the command printed, byte for byte. A non-zero exit fails the test without stopping
// it, so the caller still gets the output.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Makes a comparison independent of the order in which the store hands out its entries. Duplicates
// stay, so an entry written twice still shows.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string hex(const uint8_t *bytes, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// One temporary directory is both the configuration directory and the cache path, so the tests
// find the written files through path(). The configuration is pinned in SetUp and let go in
// TearDown, and each use of cfg_current() falls between the two.
class CompleteCache : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-cc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        capture_logs();
        ASSERT_EQ(deploy_keys_load(dir_.c_str()), 0);
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        cfg_pin_enter();
        ASSERT_NE(cfg_current(), nullptr);
        saved_cache_ = cfg_current()->mu_cache_path;
        // The configuration borrows the buffer of dir_ from here to TearDown, so a test must not
        // change dir_: a reallocation would leave this pointer dangling.
        cfg_current()->mu_cache_path = dir_.data();
        db_ = hotset_db_create();
        ASSERT_NE(db_, nullptr);
        // The serial and the extension make up the names the tests look for, 8123.hs2.z.aes and,
        // beside it, 8123.cksum.txt.
        source_.minor_serial = 8123;
        source_.extension = extension_;
    }
    void TearDown() override {
        hotset_db_destroy(db_);
        // The borrowed path is taken out again while the configuration is still pinned and before
        // it is shut down.
        cfg_current()->mu_cache_path = saved_cache_;
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // Parses the entry lines into an update and installs its tables in db_, where write_cache
    // finds them. An ASSERT here returns from fill only; the calling test goes on.
    void fill(const std::string &text) {
        hotset_complete_update_t *u = hotset_complete_update_new(db_);
        ASSERT_NE(u, nullptr);
        ASSERT_TRUE(hotset_feed(&u->parser, text.data(), text.size(), nullptr, nullptr));
        ASSERT_TRUE(hotset_feed_finish(&u->parser, nullptr, nullptr));
        ASSERT_TRUE(hotset_install_tables(u));
        hotset_complete_update_free(u);
    }
    // The whole write as the loader makes it; false with the error text in *error.
    bool write_cache(std::string *error) {
        complete_cache_writer w;
        if (!complete_cache_handler_init(&w, &source_)) {
            *error = w.error;
            // The error text is copied out before the discard, since it belongs to the writer. A
            // writer whose init failed is discarded too.
            complete_cache_discard(&w);
            return false;
        }
        hotset_store *store = hotset_acquire(db_);
        hotset_for_each_signature(store, complete_cache_handler, &w);
        hotset_release(store);
        // A failure during the walk is read from w.good, as the walk itself reports nothing here.
        // Testing it first keeps complete_cache_handler_done from running on a writer that has
        // already failed.
        bool ok = w.good && complete_cache_handler_done(&w);
        if (!ok) {
            *error = w.error;
            complete_cache_discard(&w);
        }
        return ok;
    }
    std::string decoded(const std::string &path) {
        uint8_t key[DEPLOY_KEY_SIZE];
        EXPECT_TRUE(deploy_key_get(DEPLOY_KEY_COMPLETE_CACHE, key));
        return run("python3 '" + std::string(TARVIK_TEST_DATA_DIR) + "/updates/data/block_codec.py' decode " +
                   hex(key, sizeof key) + " < '" + path + "'");
    }
    // Python's print ends the digest with a line feed, so the result is already the whole first
    // line of a checksum file.
    std::string sha1_of(const std::string &path) {
        return run("python3 -c \"import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())\" '" +
                   path + "'");
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
    char *saved_cache_ = nullptr;
    hotset_db *db_ = nullptr;
    char extension_[10] = "hs2.z.aes";
    mu_source source_{};
};

// The entries cover four types, with and without c and sc; an entry that came without these two
// must be written without them.
TEST_F(CompleteCache, LinesAndChecksumFileReadBackIndependently) {
    fill("s=0A010203&e=17&scr=90\n"
         "s=ABC&e=10&scr=50&c=3&sc=4\n"
         "s=IMSIGKEY0001&e=18&scr=20&c=5&sc=6\n"
         "s=0123456789ab&e=8&scr=70\n");
    std::string error;
    ASSERT_TRUE(write_cache(&error)) << error;
    EXPECT_EQ(sorted_lines(decoded(path("8123.hs2.z.aes"))),
              sorted_lines("s=0A010203&e=17&scr=90\n"
                           "s=ABC&e=10&scr=50&c=3&sc=4\n"
                           "s=IMSIGKEY0001&e=18&scr=20&c=5&sc=6\n"
                           "s=0123456789ab&e=8&scr=70\n"));
    uint8_t key[DEPLOY_KEY_SIZE];
    ASSERT_TRUE(deploy_key_get(DEPLOY_KEY_COMPLETE_CACHE, key));
    // Line one is the SHA-1 of the data file as it lies on disk, encrypted, and line two is the
    // key in hex.
    EXPECT_EQ(slurp(path("8123.cksum.txt")), sha1_of(path("8123.hs2.z.aes")) + hex(key, sizeof key) + "\n");
    EXPECT_FALSE(exists(path("8123.hs2.z.aes.tmp")));
    EXPECT_FALSE(exists(path("8123.cksum.txt.tmp")));
}

TEST_F(CompleteCache, EmptyStoreWritesNoBlocks) {
    std::string error;
    ASSERT_TRUE(write_cache(&error)) << error;
    EXPECT_EQ(slurp(path("8123.hs2.z.aes")), "");
    // 41 characters are the 40 hex digits and the line feed; the digest is SHA-1 of no bytes at
    // all.
    EXPECT_EQ(slurp(path("8123.cksum.txt")).substr(0, 41), "da39a3ee5e6b4b0d3255bfef95601890afd80709\n");
}

TEST_F(CompleteCache, ManyBlocksDecodeToEveryEntry) {
    std::string text;
    const int count = 200000;  // about 7 MiB of entry text: two flushes and several blocks
    for (int i = 0; i < count; ++i) {
        char line[64];
        // The number in s keeps every key distinct, so no entry replaces another. For i = 300 the
        // line is s=000000000300&e=10&scr=44&c=101&sc=300; scr and sc also take the value 0.
        snprintf(line, sizeof line, "s=%012d&e=10&scr=%d&c=%d&sc=%d\n", i, i % 128, 1 + i % 200, i % 1000);
        text += line;
    }
    fill(text);
    std::string error;
    ASSERT_TRUE(write_cache(&error)) << error;
    std::string plain = decoded(path("8123.hs2.z.aes"));
    EXPECT_EQ(sorted_lines(plain), sorted_lines(text));
    EXPECT_GT(slurp(path("8123.hs2.z.aes")).size(), 0u);
}

// The downloaded complete file of the serial and its checksum file, present before each write.
class CompleteCacheFailure : public CompleteCache {
  protected:
    void SetUp() override {
        CompleteCache::SetUp();
        // The explicit length of 16 keeps the zero byte and what follows it; without it the string
        // would end after "downloaded".
        spill(path("8123.hs2.z.aes"), std::string("downloaded\0bytes", 16));
        spill(path("8123.cksum.txt"), "0123456789012345678901234567890123456789\nkey\n");
        fill("s=ABC&e=10&scr=50\n");
    }
    void expect_untouched() {
        EXPECT_EQ(slurp(path("8123.hs2.z.aes")), std::string("downloaded\0bytes", 16));
        EXPECT_EQ(slurp(path("8123.cksum.txt")), "0123456789012345678901234567890123456789\nkey\n");
    }
};

// A directory under the temporary's name makes the open fail, whatever rights the test runs with.
TEST_F(CompleteCacheFailure, UnopenableCacheFileFailsInit) {
    ASSERT_EQ(mkdir(path("8123.hs2.z.aes.tmp").c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(write_cache(&error));
    EXPECT_EQ(error.rfind("failed to open complete_cache file: ", 0), 0u) << error;
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
    expect_untouched();
    EXPECT_FALSE(exists(path("8123.cksum.txt.tmp")));
}

// Here the data file's temporary can be created and only the checksum file's cannot, so the writer
// has something of its own to clean up.
TEST_F(CompleteCacheFailure, UncreatableChecksumFileRemovesTheTemporaries) {
    ASSERT_EQ(mkdir(path("8123.cksum.txt.tmp").c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(write_cache(&error));
    EXPECT_EQ(error.rfind("creating key/checksum file " + path("8123.cksum.txt.tmp") + " (", 0), 0u) << error;
    expect_untouched();
    EXPECT_FALSE(exists(path("8123.hs2.z.aes.tmp")));
}

// The write runs in a forked child because SIGKILL leaves it no chance to clean up. The child dies
// before complete_cache_handler_done, so the files under the final names must still be the old
// ones.
TEST_F(CompleteCacheFailure, KilledMidWriteLeavesTheFilesOfTheSerial) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        complete_cache_writer w;
        // _exit keeps the child out of the parent's TearDown and exit handlers. Either exit code
        // makes WIFSIGNALED false below and so fails the test.
        if (!complete_cache_handler_init(&w, &source_)) _exit(3);
        for (int i = 0; i < 300000; ++i) complete_cache_handler("0123456789ab", 12, 8, 1, 0, 0, &w);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    expect_untouched();
    // The next write at the serial replaces the leftover temporary and succeeds.
    ASSERT_TRUE(exists(path("8123.hs2.z.aes.tmp")));
    std::string error;
    ASSERT_TRUE(write_cache(&error)) << error;
    // Only the store's single entry may come back: text left from the killed write would show here
    // as extra lines.
    EXPECT_EQ(decoded(path("8123.hs2.z.aes")), "s=ABC&e=10&scr=50\n");
}

}  // namespace
