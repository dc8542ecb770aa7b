// Tracking rule files: the reference-counted cache and the reader of decoded lines (keys,
// refusals, lines split across pieces, the carry cap and the bounded error log).
#include "reporting/tracking/sigfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config/cfe_support.h"

namespace {

// Checks the cache of rule files by its reference counts and the line reader by the keys and log
// codes it leaves behind. SetUp() makes one file and ties the reader to that file's key table, so
// text given to put() shows up in key() or in count(). This file is never inserted into the cache:
// TearDown() frees it directly, while inserted files belong to the manager, which frees them on
// their last release or with itself.
class Sigfiles : public ::testing::Test {
  protected:
    void SetUp() override {
        cfe_test::capture_logs();
        ASSERT_EQ(sigfile_manager_init(&manager), 0);
        file = sigfile_new(SIGFILE_EXCLUSION, 1, "rules/1");
        ASSERT_NE(file, nullptr);
        sigfile_reader_init(&reader, &file->keys);
    }
    void TearDown() override {
        sigfile_free(file);
        sigfile_manager_free(manager);
        cfe_test::stop_capture();
    }
    void put(const std::string &text) { sigfile_reader_put(&reader, text.data(), text.size()); }
    bool key(const std::string &k) const { return sigfile_has_key(file, k.data(), k.size()); }
    static size_t count(int code) { return cfe_test::lines_with_code(code).size(); }

    sigfile_manager *manager = nullptr;
    sigfile *file = nullptr;
    sigfile_reader reader{};
};

TEST_F(Sigfiles, CacheByTypeAndSerial) {
    sigfile *a = sigfile_new(SIGFILE_EXCLUSION, 7, "path/a");
    ASSERT_EQ(sigfile_manager_insert(manager, a), 0);
    // Inserting leaves one reference and each successful lookup adds one, so the two releases
    // below bring the count from 2 to 1 and then to 0, where the file is destroyed.
    EXPECT_EQ(a->references, 1u);
    EXPECT_EQ(sigfile_manager_lookup(manager, SIGFILE_EXCLUSION, 7), a);
    EXPECT_EQ(a->references, 2u);
    // The type is part of the identity; the path is not.
    EXPECT_EQ(sigfile_manager_lookup(manager, SIGFILE_INCLUSION, 7), nullptr);
    sigfile *b = sigfile_new(SIGFILE_INCLUSION, 7, "path/b");
    ASSERT_EQ(sigfile_manager_insert(manager, b), 0);
    EXPECT_EQ(sigfile_manager_lookup(manager, SIGFILE_INCLUSION, 7), b);
    EXPECT_EQ(sigfile_manager_lookup(manager, SIGFILE_EXCLUSION, 8), nullptr);

    EXPECT_EQ(sigfile_manager_release(manager, a), 0);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "sigfile_manager_release: decreased refcount to 1"));
    EXPECT_EQ(sigfile_manager_release(manager, a), 0);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001,
                                 "sigfile_manager_release: destroying sigfile serial = 7, type = 0"));
    EXPECT_EQ(sigfile_manager_lookup(manager, SIGFILE_EXCLUSION, 7), nullptr);
    // A record that is no longer cached (here: never was) is refused.
    EXPECT_EQ(sigfile_manager_release(manager, file), 1);
    EXPECT_EQ(b->references, 2u);  // freed below with the cache, whatever its references
}

TEST_F(Sigfiles, EmptyOrNullCache) {
    EXPECT_EQ(sigfile_manager_release(manager, file), 1);
    EXPECT_EQ(sigfile_manager_lookup(manager, 0, 0), nullptr);
    EXPECT_EQ(sigfile_manager_lookup(nullptr, 0, 0), nullptr);
    EXPECT_EQ(sigfile_manager_release(nullptr, file), 1);
    EXPECT_EQ(sigfile_manager_init(nullptr), 1);
    sigfile_manager_free(nullptr);
}

struct LineCase {
    const char *line;
    const char *key;  // null: a parse error (2333)
};

// The key is the text after "s=", a colon and the leading digits of e. Blanks and tabs before "s="
// are skipped, the value may be empty or hold another "=", and whatever follows the digits is
// ignored. An e without a leading digit is an error, as is an empty line.
const LineCase kLines[] = {
    {"s=ABC&e=10", "ABC:10"}, {"  s=XYZ&e=22", "XYZ:22"}, {"\ts=p=ABC&e=10", "p=ABC:10"},
    {"s=A&e=12xyz", "A:12"},  {"s=CR&e=3\r", "CR:3"},     {"s=&e=5", ":5"},
    {"s=XYZ", nullptr},       {"s=XYZ&e=", nullptr},      {"s=XYZ&f=1", nullptr},
    {"s=XYZ&e=x1", nullptr},  {"x=XYZ&e=1", nullptr},     {"", nullptr},
};

TEST_F(Sigfiles, Lines) {
    for (const LineCase &c : kLines) {
        SCOPED_TRACE(c.line);
        cfe_test::clear_logs();
        // A fresh reader for each line, so no carried text or error count passes between cases.
        // The key table stays the same and collects the keys of all of them.
        sigfile_reader_init(&reader, &file->keys);
        put(std::string(c.line) + "\n");
        if (c.key) {
            EXPECT_TRUE(key(c.key));
            EXPECT_EQ(count(2333), 0u);
        } else {
            EXPECT_TRUE(cfe_test::logged(
                HOST_LOG_ERR, 2333, std::string("Fingerprint tracking file parse error (") + c.line + ")"));
        }
    }
    // One for each case with a key; the refused lines added nothing.
    EXPECT_EQ(file->keys.entry_count, 6u);
}

TEST_F(Sigfiles, DuplicateKeyIsRefused) {
    put("s=ABC&e=10\ns=ABC&e=10\n");
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, 2334, "can't insert ABC:10 into hash (error 2)"));
    EXPECT_EQ(count(2334), 1u);
}

TEST_F(Sigfiles, LineSplitAcrossPiecesIsParsedOnce) {
    const std::string text = "s=FIRST&e=1\ns=SPLIT&e=42\n";
    // Both ends are included: the 25 characters give 26 cuts, among them an empty first and an
    // empty second piece.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        sigfile *f = sigfile_new(SIGFILE_INCLUSION, 2, "p");
        sigfile_reader r;
        sigfile_reader_init(&r, &f->keys);
        cfe_test::clear_logs();
        sigfile_reader_put(&r, text.data(), cut);
        sigfile_reader_put(&r, text.data() + cut, text.size() - cut);
        sigfile_reader_finish(&r);
        EXPECT_EQ(f->keys.entry_count, 2u);
        EXPECT_TRUE(sigfile_has_key(f, "SPLIT:42", 8));
        // A line parsed twice would be refused as a duplicate (2334), and a fragment such as
        // "s=FIR" taken for a line would be a parse error (2333).
        EXPECT_EQ(count(2334), 0u);
        EXPECT_EQ(count(2333), 0u);
        sigfile_free(f);
    }
    // Byte by byte.
    for (char c : std::string("s=BYTE&e=7\n")) sigfile_reader_put(&reader, &c, 1);
    EXPECT_TRUE(key("BYTE:7"));
}

TEST_F(Sigfiles, LastLineWithoutLineFeedIsParsedAtTheEnd) {
    put("s=A&e=1\ns=LAST&e=9");
    // Without a line feed the reader cannot know that the line is complete, as more digits of e
    // could follow; only the finish call settles it.
    EXPECT_FALSE(key("LAST:9"));
    sigfile_reader_finish(&reader);
    EXPECT_TRUE(key("LAST:9"));
    EXPECT_EQ(file->keys.entry_count, 2u);
}

TEST_F(Sigfiles, LongLines) {
    // 99 characters is the longest line; 100 is too long.
    const std::string ok = "s=" + std::string(93, 'k') + "&e=1";
    // 2 for "s=", 93 for the value and 4 for "&e=1"; one more k below makes the 100 that is
    // refused.
    ASSERT_EQ(ok.size(), 99u);
    put(ok + "\n");
    EXPECT_TRUE(key(std::string(93, 'k') + ":1"));
    put("s=" + std::string(94, 'k') + "&e=1\n");
    EXPECT_TRUE(
        cfe_test::logged(HOST_LOG_ERR, 2332, "sigfile_download_callback: line too long: len=100 max=100"));
    EXPECT_EQ(count(2332), 1u);
}

TEST_F(Sigfiles, UnfinishedLongLineIsReportedOnceAndDropped) {
    const std::string junk(150, 'j');
    // The carried length goes from 60 to 120 with the second piece, which is why the log says 120
    // and not 150. From there everything up to the next line feed is dropped, including the
    // well-formed text in the fourth piece.
    put(junk.substr(0, 60));
    put(junk.substr(60, 60));  // reaches 100 here
    put(junk.substr(120));
    put("s=NEVER&e=1");  // still the same line
    put("\ns=AFTER&e=5\n");
    sigfile_reader_finish(&reader);
    EXPECT_EQ(count(2332), 1u);
    EXPECT_TRUE(
        cfe_test::logged(HOST_LOG_ERR, 2332, "sigfile_download_callback: line too long: len=120 max=100"));
    EXPECT_TRUE(key("AFTER:5"));
    EXPECT_EQ(file->keys.entry_count, 1u);
    // The dropped rest is not parsed as a line of its own, which would log a parse error.
    EXPECT_EQ(count(2333), 0u);
}

TEST_F(Sigfiles, LineErrorsAreLoggedForTenLinesThenSummed) {
    std::string text;
    // The first line is inserted and the other 50 are duplicates: 10 are logged one by one, and
    // the remaining 40 appear only in the summary written by the finish call.
    for (int i = 0; i < 51; ++i) text += "s=DUP&e=1\n";
    put(text);
    EXPECT_EQ(count(2334), 10u);
    EXPECT_EQ(count(2340), 0u);
    sigfile_reader_finish(&reader);
    EXPECT_TRUE(
        cfe_test::logged(HOST_LOG_ERR, 2340, "Fingerprint tracking file: 40 more line errors not logged"));
    EXPECT_EQ(count(2340), 1u);
    EXPECT_EQ(file->keys.entry_count, 1u);
}

TEST_F(Sigfiles, TenErrorsNeedNoSummary) {
    // Exactly at the bound: all ten errors are logged, so zero are left to sum up.
    for (int i = 0; i < 10; ++i) put("bad\n");
    sigfile_reader_finish(&reader);
    EXPECT_EQ(count(2333), 10u);
    EXPECT_EQ(count(2340), 0u);
}

}  // namespace
