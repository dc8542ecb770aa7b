// Serial sets and their state files: the set operations, the file format both ways, every
// message, and that neither a kill at any moment nor a failing write loses the old file.
#include "updates/srl_set.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

// Exercises serial sets in memory and as state files below a temporary directory, with a real
// configuration whose cache path is pointed at that directory. Each test starts with an empty log
// capture and a fresh set_, then compares slots, file bytes and numbered log messages with exact
// expectations. SetUp pins the configuration and TearDown undoes the steps, putting the borrowed
// path back before the pin is left. The last two tests fork a writer, to see what a kill or a
// failing write leaves on disk.
class SrlSet : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-srl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/states").c_str(), 0700), 0);
        capture_logs();
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        cfg_pin_enter();
        ASSERT_NE(cfg_current(), nullptr);
        // The configuration gets a bare pointer into cache_, so the string has to be a member that
        // stays unchanged until TearDown restores the saved pointer.
        cache_ = dir_;
        saved_cache_ = cfg_current()->mu_cache_path;
        cfg_current()->mu_cache_path = cache_.data();
        ASSERT_EQ(srl_set_new(&set_), 0);
        // Messages from the startup above are dropped, so that tests can count and index their
        // own.
        clear_logs();
    }
    void TearDown() override {
        srl_set_free(set_);
        // The generation owns its path: put its own back before it is freed.
        cfg_current()->mu_cache_path = saved_cache_;
        cfg_pin_leave();
        cfe_shutdown();
        mu_registry_teardown(hs_loader_get());
        stop_capture();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Spells out the expected layout by hand instead of asking srl_set_path, which is itself under
    // test.
    std::string path(const char *file) const { return dir_ + "/states/" + file; }
    void write(const char *file, const std::string &text) const {
        std::ofstream f(path(file), std::ios::binary);
        f << text;
    }
    std::string read(const char *file) const {
        std::ifstream f(path(file), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    bool exists(const char *file) const { return access(path(file).c_str(), F_OK) == 0; }
    static srl_entry entry(const char *name, uint32_t major, uint32_t minor) {
        srl_entry e{};
        snprintf(e.name, sizeof e.name, "%s", name);
        e.major = major;
        e.minor = minor;
        return e;
    }
    // Shows the slots in order, with "-" for a hole, and trims the empty slots at the end. Slots
    // holding a, nothing and c give "a", "-", "c", so a test can tell a reused hole from an
    // appended entry.
    static std::vector<std::string> names(const srl_set *set) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < set->capacity; ++i)
            out.push_back(set->slots[i] ? set->slots[i]->name : "-");
        while (!out.empty() && out.back() == "-") out.pop_back();
        return out;
    }
    std::string dir_;
    std::string cache_;
    char *saved_cache_ = nullptr;
    srl_set *set_ = nullptr;
};

TEST_F(SrlSet, KindsLabelsAndPaths) {
    EXPECT_STREQ(srl_set_label(1), "current");
    EXPECT_STREQ(srl_set_label(2), "package");
    EXPECT_STREQ(srl_set_label(3), "safe");
    EXPECT_STREQ(srl_set_label(4), "unsafe");
    EXPECT_EQ(srl_set_label(0), nullptr);
    EXPECT_EQ(srl_set_label(5), nullptr);
    char p[512];
    ASSERT_TRUE(srl_set_path(SRL_SET_UNSAFE, p, sizeof p));
    EXPECT_EQ(p, path("srl_set.unsafe"));
    ASSERT_TRUE(srl_set_path(SRL_SET_PACKAGE, p, sizeof p));
    EXPECT_EQ(p, path("srl_set.package"));
    EXPECT_FALSE(srl_set_path(5, p, sizeof p));
    EXPECT_EQ(srl_set_write(5, set_), 1);
    // Without a cache path there is no place for a state file, and the path function reports that
    // instead of filling p.
    cfg_current()->mu_cache_path = nullptr;
    EXPECT_FALSE(srl_set_path(SRL_SET_SAFE, p, sizeof p));
    cfg_current()->mu_cache_path = cache_.data();
    // The path is valid again here, but no safe file was written, so the read fails.
    EXPECT_EQ(srl_set_read_kind(SRL_SET_SAFE, set_), 1);
}

TEST_F(SrlSet, BlankNamesAreWrittenAndReadBack) {
    srl_entry e = entry("signature meta-data-fsl", 412, 412);
    ASSERT_EQ(srl_set_add(set_, &e), 0);
    ASSERT_EQ(srl_set_write(SRL_SET_SAFE, set_), 0);
    // The test sets no signature type itself, yet the file has to open with the configured one.
    std::string type = cfg_current()->mu_signature_type;
    EXPECT_EQ(read("srl_set.safe"), type + "\nsignature meta-data-fsl 412 412\n");
    auto debug = lines_with_code(2001);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].text, "Writing safe state file to disk (" + path("srl_set.safe") + ")");
    EXPECT_EQ(debug[1].text, "Wrote " + path("srl_set.safe") + " to disk");
    srl_set *back = nullptr;
    ASSERT_EQ(srl_set_new(&back), 0);
    ASSERT_EQ(srl_set_read_kind(SRL_SET_SAFE, back), 0);
    EXPECT_EQ(back->signature_type, type);
    EXPECT_EQ(names(back), std::vector<std::string>{"signature meta-data-fsl"});
    EXPECT_EQ(back->slots[0]->major, 412u);
    EXPECT_EQ(back->slots[0]->minor, 412u);
    EXPECT_EQ(back->slots[0]->line, 2u);
    srl_set_free(back);
    // A second write replaces the file without the "Writing" line.
    clear_logs();
    ASSERT_EQ(srl_set_write(SRL_SET_SAFE, set_), 0);
    ASSERT_EQ(lines_with_code(2001).size(), 1u);
    EXPECT_FALSE(exists("srl_set.safe.tmp"));
}

TEST_F(SrlSet, ReadingAcceptsCrLfAndSkipsMalformedLines) {
    write("srl_set.current",
          "\r\n  hs2\r\nsignatures 8123 8131\r\nsignature meta-data-fsl 412\r\nsignature meta-data-atc 7 \t9\r\n"
          "x 1 2");
    ASSERT_EQ(srl_set_read_kind(SRL_SET_CURRENT, set_), 0);
    EXPECT_STREQ(set_->signature_type, "hs2");
    EXPECT_EQ(names(set_), (std::vector<std::string>{"signatures", "signature meta-data-atc", "x"}));
    EXPECT_EQ(set_->slots[0]->line, 3u);
    EXPECT_EQ(set_->slots[0]->major, 8123u);
    EXPECT_EQ(set_->slots[0]->minor, 8131u);
    EXPECT_EQ(set_->slots[1]->line, 5u);
    EXPECT_EQ(set_->slots[1]->minor, 9u);
    EXPECT_EQ(set_->slots[2]->line, 6u);
    auto malformed = lines_with_code(2245);
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(malformed[0].text, "Malformed line 4 in " + path("srl_set.current"));
    EXPECT_EQ(malformed[0].level, HOST_LOG_WARNING);
}

// Seven lines are refused: no numbers, no name, a letter inside a number, a missing second number,
// a number above the 32-bit limit of 4294967295, a name of 100 characters, and the empty line at
// the end. "ok 0 0" between them still loads, so a bad line costs just itself and zero is a valid
// serial.
TEST_F(SrlSet, MalformedLinesOfEveryShape) {
    write("srl_set.current",
          "t\nnoserial\n 1 2\nname 1x 2\nname 1  \nname 99999999999 1\n" + std::string(100, 'n') +
              " 1 2\nok 0 0\n\n");
    ASSERT_EQ(srl_set_read_kind(SRL_SET_CURRENT, set_), 0);
    EXPECT_EQ(names(set_), std::vector<std::string>{"ok"});
    EXPECT_EQ(lines_with_code(2245).size(), 7u);
}

TEST_F(SrlSet, FilesWithoutEntriesOrLineBreaks) {
    write("srl_set.current", "hs2\n");
    ASSERT_EQ(srl_set_read_kind(SRL_SET_CURRENT, set_), 0);
    EXPECT_STREQ(set_->signature_type, "hs2");
    EXPECT_TRUE(names(set_).empty());
    // The same text without its line break is an error: the signature type must be ended by one,
    // unlike the last entry of a file.
    write("srl_set.current", "hs2");
    EXPECT_EQ(srl_set_read_kind(SRL_SET_CURRENT, set_), 1);
    auto eol = lines_with_code(2241);
    ASSERT_EQ(eol.size(), 1u);
    EXPECT_EQ(eol[0].text, "Cannot find eol in " + path("srl_set.current"));
    write("srl_set.current", "");
    EXPECT_EQ(srl_set_read_kind(SRL_SET_CURRENT, set_), 1);
    EXPECT_EQ(lines_with_code(2239)[0].text, path("srl_set.current") + " has negative or null size");
    EXPECT_EQ(srl_set_read_kind(SRL_SET_SAFE, set_), 1);
    EXPECT_EQ(lines_with_code(2001).back().text, "Failed to open " + path("srl_set.safe") + " for reading");
}

TEST_F(SrlSet, OverLongSignatureTypeRemovesTheFile) {
    // At 100 characters the signature type is refused, and the reader deletes the file as corrupt,
    // although the entry after it is well formed.
    write("srl_set.package", std::string(100, 't') + "\nsignatures 1 1\n");
    EXPECT_EQ(srl_set_read_kind(SRL_SET_PACKAGE, set_), 1);
    EXPECT_EQ(lines_with_code(2242)[0].text, "Signature type too long in " + path("srl_set.package"));
    EXPECT_EQ(lines_with_code(2243)[0].text, "Removed corrupt " + path("srl_set.package"));
    EXPECT_FALSE(exists("srl_set.package"));
    // 99 characters is still a signature type.
    write("srl_set.package", std::string(99, 't') + "\n");
    EXPECT_EQ(srl_set_read_kind(SRL_SET_PACKAGE, set_), 0);
}

// Removing "b" leaves a hole at slot 1 and does not move "c". The next addition takes that hole,
// so "d" lands between "a" and "c", and the file follows slot order rather than the order of
// addition.
TEST_F(SrlSet, RemovedSlotIsFilledByTheNextAddition) {
    for (const char *n : {"a", "b", "c"}) ASSERT_EQ(srl_set_put(set_, n, 1), 0);
    ASSERT_EQ(srl_set_remove(set_, "b"), 0);
    srl_entry d = entry("d", 4, 5);
    ASSERT_EQ(srl_set_add(set_, &d), 0);
    EXPECT_EQ(names(set_), (std::vector<std::string>{"a", "d", "c"}));
    snprintf(set_->signature_type, sizeof set_->signature_type, "hs2");
    ASSERT_EQ(srl_set_write(SRL_SET_CURRENT, set_), 0);
    EXPECT_EQ(read("srl_set.current"), "hs2\na 1 0\nd 4 5\nc 1 0\n");
    EXPECT_EQ(srl_set_remove(set_, nullptr), 1);
    EXPECT_EQ(srl_set_remove(nullptr, "a"), 1);
    // Each of the two calls with a null argument logs its own message.
    EXPECT_EQ(lines_with_code(2248).size(), 2u);
    EXPECT_EQ(lines_with_code(2248)[0].text, "missing input parameter");
}

// The set starts with room for 20 and grows only when an entry finds no free slot: s19 still fits,
// s20 takes the capacity to 40.
TEST_F(SrlSet, TwentyFirstEntryDoublesTheCapacity) {
    EXPECT_EQ(set_->capacity, 20u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(srl_set_put(set_, ("s" + std::to_string(i)).c_str(), i), 0);
    EXPECT_EQ(set_->capacity, 20u);
    ASSERT_EQ(srl_set_put(set_, "s20", 20), 0);
    EXPECT_EQ(set_->capacity, 40u);
    // Index 40 lies one past the capacity and must still be readable and null, so the slot array
    // carries a terminator beyond its usable slots.
    EXPECT_EQ(set_->slots[40], nullptr);
    EXPECT_EQ(names(set_).size(), 21u);
}

TEST_F(SrlSet, PutFindAndHas) {
    srl_entry e = entry("signatures", 10, 12);
    ASSERT_EQ(srl_set_add(set_, &e), 0);
    // Putting a name that is already there replaces it in slot 0 and resets the minor serial, here
    // from 12 to 0, instead of adding a second entry.
    ASSERT_EQ(srl_set_put(set_, "signatures", 20), 0);
    EXPECT_EQ(set_->slots[0]->major, 20u);
    EXPECT_EQ(set_->slots[0]->minor, 0u);
    uint32_t major = 99;
    EXPECT_EQ(srl_set_find(set_, "signatures", &major), 0);
    EXPECT_EQ(major, 20u);
    EXPECT_EQ(srl_set_find(set_, "AWL", &major), 1);
    // A miss also writes the output: the 20 left from the previous call becomes 0, so a caller
    // never goes on with a stale serial.
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(lines_with_code(2001).back().text, "Cannot find source AWL in state file");
    EXPECT_EQ(srl_set_find(nullptr, "AWL", &major), 1);
    EXPECT_EQ(lines_with_code(2249)[0].text, "missing input parameter");
    EXPECT_EQ(srl_set_has(set_, "signatures", 20), 1);
    // Having a source means having it at that major serial. The old 10 was replaced by 20, so it
    // no longer matches. A null set gives -1, apart from the plain answer 0.
    EXPECT_EQ(srl_set_has(set_, "signatures", 10), 0);
    EXPECT_EQ(srl_set_has(set_, "AWL", 20), 0);
    EXPECT_EQ(srl_set_has(nullptr, "signatures", 20), -1);
}

TEST_F(SrlSet, OldLongerTemporaryFileLeavesNoTail) {
    // An interrupted writer can leave a temporary file behind. The new content is far shorter than
    // these 5000 bytes, so a writer that did not truncate would rename a file with a tail of z
    // into place.
    write("srl_set.current.tmp", std::string(5000, 'z'));
    snprintf(set_->signature_type, sizeof set_->signature_type, "hs2");
    ASSERT_EQ(srl_set_put(set_, "a", 1), 0);
    ASSERT_EQ(srl_set_write(SRL_SET_CURRENT, set_), 0);
    EXPECT_EQ(read("srl_set.current"), "hs2\na 1 0\n");
    EXPECT_FALSE(exists("srl_set.current.tmp"));
}

TEST_F(SrlSet, OpenFailureKeepsTheOldFile) {
    write("srl_set.safe", "old\n");
    // A directory under the temporary name makes opening it for writing fail, which works even
    // when the test runs as root.
    ASSERT_EQ(mkdir(path("srl_set.safe.tmp").c_str(), 0700), 0);
    EXPECT_EQ(srl_set_write(SRL_SET_SAFE, set_), 1);
    std::string tmp = path("srl_set.safe.tmp");
    EXPECT_EQ(lines_with_code(2237)[0].text, "Failed to open " + tmp + " for writing");
    // The failure is logged twice, once for the open and once for the write as a whole, and both
    // messages name the temporary file.
    EXPECT_EQ(lines_with_code(2234)[0].text, "Failed to write the current state file (" + tmp + ")");
    EXPECT_EQ(read("srl_set.safe"), "old\n");
}

TEST_F(SrlSet, RenameFailureKeepsTheOldFileAndRemovesTheTemporary) {
    // A directory in the file's place cannot be replaced by a file.
    ASSERT_EQ(mkdir(path("srl_set.unsafe").c_str(), 0700), 0);
    ASSERT_EQ(srl_set_put(set_, "a", 1), 0);
    EXPECT_EQ(srl_set_write(SRL_SET_UNSAFE, set_), 1);
    EXPECT_EQ(lines_with_code(2236)[0].text,
              "Failed to rename " + path("srl_set.unsafe.tmp") + " to " + path("srl_set.unsafe"));
    EXPECT_FALSE(exists("srl_set.unsafe.tmp"));
}

TEST_F(SrlSet, DeletingFiles) {
    EXPECT_EQ(srl_set_delete_file(SRL_SET_UNSAFE), 1);
    auto w = lines_with_code(2246);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, "Could not remove file " + path("srl_set.unsafe") + "--No such file or directory");
    // Emptiness is judged by the major serials alone: AWL has minor 3 here and the file is still
    // deleted as empty.
    write("srl_set.unsafe", "hs2\nsignatures 0 0\nAWL 0 3\n");
    EXPECT_EQ(srl_set_delete_if_empty(SRL_SET_UNSAFE), 0);
    EXPECT_FALSE(exists("srl_set.unsafe"));
    EXPECT_EQ(lines_with_code(2001).back().text, "Deleted the empty unsafe state file");
    write("srl_set.unsafe", "hs2\nsignatures 0 0\nAWL 4 0\n");
    // A major of 4 keeps the file, and keeping it is a success too. The call returns 1 below,
    // where there is no file to look at.
    EXPECT_EQ(srl_set_delete_if_empty(SRL_SET_UNSAFE), 0);
    EXPECT_TRUE(exists("srl_set.unsafe"));
    EXPECT_EQ(srl_set_delete_if_empty(SRL_SET_SAFE), 1);
    uint32_t serial = 9;
    EXPECT_EQ(srl_set_file_serial(SRL_SET_UNSAFE, "AWL", &serial), 0);
    EXPECT_EQ(serial, 4u);
    EXPECT_EQ(srl_set_file_serial(SRL_SET_UNSAFE, "cats", &serial), 1);
    EXPECT_EQ(srl_set_file_serial(SRL_SET_SAFE, "AWL", &serial), 1);
}

TEST_F(SrlSet, CopyToSafeTakesKnownSourcesWithMinorZero) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_add_source("AWL", "awl", "awl", 3, nullptr, nullptr, nullptr);
    mu_add_source("signature meta-data-fsl", "fsl", "fsl", 2, nullptr, nullptr, nullptr);
    write("srl_set.package", "hs2\nsignatures 10 11\nAWL 3 4\ngone 5 6\nsignature meta-data-fsl 7 8\n");
    EXPECT_EQ(copy_set_to_safe(SRL_SET_PACKAGE), 0);
    // The minors 4 and 8 become 0 in the copy. The signatures line is left out although that
    // source is registered, and "gone" is left out with a warning because no source has that name.
    EXPECT_EQ(read("srl_set.safe"), "hs2\nAWL 3 0\nsignature meta-data-fsl 7 0\n");
    auto w = lines_with_code(2254);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, "copy_set_to_safe: Cannot find the \"gone\" source. Specified in package:4.");
    EXPECT_EQ(copy_set_to_safe(SRL_SET_UNSAFE), 1);
}

// The hole at slot 1 must not end the loop over the slots, or "c" would be lost from the file.
TEST_F(SrlSet, WriteVisitsEverySlotPastAnEmptyOne) {
    snprintf(set_->signature_type, sizeof set_->signature_type, "hs2");
    for (const char *n : {"a", "b", "c"}) ASSERT_EQ(srl_set_put(set_, n, 2), 0);
    ASSERT_EQ(srl_set_remove(set_, "b"), 0);
    ASSERT_EQ(srl_set_write(SRL_SET_UNSAFE, set_), 0);
    EXPECT_EQ(read("srl_set.unsafe"), "hs2\na 2 0\nc 2 0\n");
}

TEST_F(SrlSet, CurrentSetHoldsEverySourceOfTheLoadersCopy) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_add_source("signature meta-data-fsl", "fsl", "fsl", 2, nullptr, nullptr, nullptr);
    // The serials are set before the snapshot because the writer works from the loader's copy. The
    // second source keeps its initial serials and is written as 0 0 rather than skipped.
    mu_source_find("signatures")->major_serial = 8123;
    mu_source_find("signatures")->minor_serial = 8131;
    mu_registry_snapshot(hs_loader_get());
    ASSERT_EQ(hs_loader_write_current_set(), 0);
    EXPECT_EQ(read("srl_set.current"),
              std::string(cfg_current()->mu_signature_type) + "\nsignatures 8123 8131\nsignature meta-data-fsl 0 0\n");
}

// The two sets a writer alternates between, and their files.
struct TwoSets {
    srl_set *a = nullptr;
    srl_set *b = nullptr;
    // The expected file texts grow alongside the sets, so the tests can compare whole files byte
    // for byte.
    std::string a_text = "hs2\n", b_text = "hs2\n";
    TwoSets() {
        srl_set_new(&a);
        srl_set_new(&b);
        snprintf(a->signature_type, sizeof a->signature_type, "hs2");
        snprintf(b->signature_type, sizeof b->signature_type, "hs2");
        // With 2000 entries each file is about 63 kB, which gives a kill a good chance to land in
        // the middle of a write. Both texts have the same length, since 1000 to 2999 and 5000 to
        // 6999 all have four digits, so only the content tells them apart.
        for (int i = 0; i < 2000; ++i) {
            std::string name = "signature meta-data-" + std::to_string(i);
            srl_set_put(a, name.c_str(), 1000 + i);
            srl_set_put(b, name.c_str(), 5000 + i);
            a_text += name + " " + std::to_string(1000 + i) + " 0\n";
            b_text += name + " " + std::to_string(5000 + i) + " 0\n";
        }
    }
    ~TwoSets() {
        srl_set_free(a);
        srl_set_free(b);
    }
};

TEST_F(SrlSet, KillAtAnyMomentLeavesTheOldOrTheNewSet) {
    TwoSets sets;
    // A complete file has to exist before the first round, because a child may be killed before it
    // finishes any write.
    ASSERT_EQ(srl_set_write(SRL_SET_UNSAFE, sets.a), 0);
    stop_capture();  // the writer logs nothing into a capture it cannot share
    // The fixed seed repeats the same delays on every run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 rng(4711);
    for (int round = 0; round < 100; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child cannot run on into the rest of the test. It
            // starts with b and then alternates, which makes the file change with each finished
            // write.
            for (uint64_t i = 0;; ++i) srl_set_write(SRL_SET_UNSAFE, i % 2 ? sets.a : sets.b);
        }
        // Waits between 1000 and 20999 microseconds, so that the kills spread over many stages of
        // the writing.
        usleep(1000 + rng() % 20000);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        // Reading after waitpid means the writer is gone and the file can no longer change. A
        // leftover temporary file is not checked, and the next round's writer has to cope with it.
        std::string now = read("srl_set.unsafe");
        ASSERT_TRUE(now == sets.a_text || now == sets.b_text) << "round " << round << ": " << now.size() << " bytes";
    }
    // TearDown stops the capture, so it is started again to match.
    capture_logs();
}

TEST_F(SrlSet, FailingEntryWriteKeepsTheOldFileByteForByte) {
    TwoSets sets;
    ASSERT_EQ(srl_set_write(SRL_SET_SAFE, sets.a), 0);
    std::string before = read("srl_set.safe");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit lets the signature type through and stops an entry write.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
        // process, so the writer's own error handling runs.
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered, which needs no privilege. A thousand bytes hold the
        // signature type and some thirty entries of the 2000, so the write breaks off partway.
        limit.rlim_cur = 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        int rc = srl_set_write(SRL_SET_SAFE, sets.b);
        // The result travels in the exit status: 0 when the write failed as expected. _exit leaves
        // without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(rc == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read("srl_set.safe"), before);
    // Unlike a killed writer, one that sees the failure cleans up its temporary file.
    EXPECT_FALSE(exists("srl_set.safe.tmp"));
}

}  // namespace
