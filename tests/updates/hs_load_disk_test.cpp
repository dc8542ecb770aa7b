// Loading sources from the cache directory through the product's download machines: empty,
// partial, undecodable and checksum-failing files are passed over for older ones, the newest
// good file reaches the listeners, the "signatures" marker follows, and a recovering source
// keeps to its safe file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updates/hs_cache_support.h"
#include "updates/download_machine.h"
#include "updates/hs_local_files.h"
#include "updates/mu_pack.h"

using namespace cfe_test;
using namespace hs_test;

namespace {

// Both kinds of listener write here. receive adds straight to files, while the sig_ functions
// build up current and add it at a successful end, so a failed file leaves no entry.
struct Seen {
    std::vector<std::string> files;  // what each successful file delivered
    std::string current;
};

// The meta-data style source: a whole-file decoder that refuses "bad" content.
int decode(void *, const char *raw, size_t length, vq_strbuilder *out, char *error, size_t error_size) {
    // The length is checked first so that memcmp stays inside shorter content. "bad bytes" is
    // refused, while "x" and "good" pass through unchanged.
    if (length >= 3 && memcmp(raw, "bad", 3) == 0) {
        snprintf(error, error_size, "undecodable");
        return 1;
    }
    return vq_strbuilder_set(out, raw, length);
}
int receive(void *user, const char *, int, const char *data, size_t length, char *, size_t) {
    static_cast<Seen *>(user)->files.emplace_back(data ? data : "", length);
    return 0;
}
// The "signatures" listener: decoded pieces between begin and end.
int sig_begin(void *user, int, char *, size_t, void **) {
    // Pieces left by an earlier file that failed midway must not run into this one.
    static_cast<Seen *>(user)->current.clear();
    return 0;
}
int sig_entry(void *user, int, const char *data, size_t length, int, char *, size_t, void *) {
    static_cast<Seen *>(user)->current.append(data, length);
    return 0;
}
int sig_end(void *user, int, int failed, int, char *, size_t, void *) {
    auto *seen = static_cast<Seen *>(user);
    if (!failed) seen->files.push_back(seen->current);
    return 0;
}

const mu_source_ops kOps{.decode = decode};
const mu_listener_ops kReceive{.receive = receive};
const mu_listener_ops kSignatures{.begin = sig_begin, .entry = sig_entry, .end = sig_end};

class LoadDisk : public CacheDir {
  public:
    // The base set-up comes first because config() returns the configuration it pins.
    void SetUp() override {
        CacheDir::SetUp();
        config()->mu_disable_crash_recovery = 0;
        config()->mu_max_recovery_duration = 7200;
        config()->enable_micro_updates = 0;
        config()->enable_read_only = 0;
    }
    void TearDown() override {
        // The listeners hold the address of seen_, a member of this fixture, and the base teardown
        // takes the registry down, so they are removed before it.
        for (mu_listener_handle h : handles_) mu_remove_listener(h);
        CacheDir::TearDown();
    }
    mu_source *fsl() {
        mu_add_source("fsl", "fsl", "fsl", MU_KIND_OTHER, &kOps, mu_downloader, nullptr);
        mu_listener_handle h{};
        EXPECT_EQ(mu_add_listener("fsl", &kReceive, &seen_, &h), 0);
        handles_.push_back(h);
        // The snapshot is taken after both the source and its listener are registered, so that the
        // loader's copy is made from the finished registration.
        mu_registry_snapshot(hs_loader_get());
        return mu_source_find("fsl");
    }
    mu_source *signatures() {
        mu_add_source("signatures", "sp", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, hs_downloader, nullptr);
        mu_listener_handle h{};
        EXPECT_EQ(mu_add_listener("signatures", &kSignatures, &seen_, &h), 0);
        handles_.push_back(h);
        mu_registry_snapshot(hs_loader_get());
        mu_source *s = mu_source_find("signatures");
        // Set on the source that was found, after the snapshot. The tests using it need a
        // cksum.txt file beside a data file of the same serial.
        s->checksum_files = 1;
        return s;
    }
    // A "signatures" file and its checksum file, as the service would have sent them.
    void pack_signatures(uint32_t serial, const std::string &text, bool good_checksum = true) {
        uint8_t key[MU_PACK_KEY_SIZE];
        // Gives different serials different keys without a table. The cast keeps the low byte:
        // 8122 is 31 * 256 + 186, so its key starts 186, 187 and so on, and the key for 8123
        // starts at 187. The same key goes into the data file and its checksum, which ties the
        // pair together.
        for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(serial + i);
        vq_bytebuf file{}, sums{};
        char error[128];
        ASSERT_EQ(mu_pack_data_file(key, MU_PACK_BLOCK_SIZE, text.data(), text.size(), &file, error, sizeof error), 0);
        ASSERT_EQ(mu_pack_checksum(file.data, file.len, key, &sums), 0);
        std::string sum_text(sums.data, sums.len);
        // Changes one character whatever it was: "0" becomes "1" and anything else becomes "0".
        // The length stays the same, so the content alone is wrong.
        if (!good_checksum) sum_text[0] = sum_text[0] == '0' ? '1' : '0';
        put(std::to_string(serial) + ".hs2.z.aes", std::string(file.data, file.len));
        put(std::to_string(serial) + ".cksum.txt", sum_text);
        vq_buffer_release(&file);
        vq_buffer_release(&sums);
    }
    int load(mu_source *s, std::string *error = nullptr) {
        // Starts empty, so a load that writes no message gives the caller an empty error.
        char text[512] = "";
        int rc = hs_loader_update_from_disk(hs_loader_get(), s, text, sizeof text);
        if (error) *error = text;
        return rc;
    }
    Seen seen_;
    std::vector<mu_listener_handle> handles_;
};

TEST_F(LoadDisk, BadFilesArePassedOverForOlderOnes) {
    put("410.fsl", "four-ten");
    put("411.fsl", "four-eleven");
    put("412.fsl.part", "partial");
    put("413.fsl", "");
    mu_source *s = fsl();
    // The search runs from the newest serial down. 413 is empty, 412 has the wrong ending because
    // of ".part", and 411 loads, so 410 is not delivered.
    EXPECT_EQ(load(s), 0);
    EXPECT_EQ(seen_.files, std::vector<std::string>{"four-eleven"});
    EXPECT_EQ(s->major_serial, 411u);
    // A complete file sets both serials to its own number, which is why the log line reads
    // 411.411.
    EXPECT_EQ(s->minor_serial, 411u);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, path("413.fsl") + " is zero length"));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2189, "Successfully updated fsl from disk (new serial 411.411)."));
    // The next pass's pruning drops the partial and the empty file and the oldest one.
    put("414.fsl", "four-fourteen");
    char error[256] = "";
    EXPECT_EQ(hs_loader_prune_files(hs_loader_get(), s, error, sizeof error), 0) << error;
    // 411 is the serial the source has loaded and 414 is newer, though not loaded yet; both
    // survive the pruning.
    EXPECT_EQ(files(), (std::vector<std::string>{"411.fsl", "414.fsl"}));
}

TEST_F(LoadDisk, UndecodableNewestFallsBack) {
    put("5.fsl", "good");
    put("6.fsl", "bad bytes");
    mu_source *s = fsl();
    EXPECT_EQ(load(s), 0);
    EXPECT_EQ(seen_.files, std::vector<std::string>{"good"});
    EXPECT_EQ(s->major_serial, 5u);
    // 6.fsl is tried first and refused by decode, which logs the single 2188 line; 5.fsl then
    // loads without adding another.
    EXPECT_EQ(lines_with_code(2188).size(), 1u);
}

TEST_F(LoadDisk, NothingNewerOrNothingAtAll) {
    mu_source *s = fsl();
    std::string error;
    // An empty cache is a failure with a message, unlike the case below where a file exists but is
    // not newer.
    EXPECT_EQ(load(s, &error), 1);
    EXPECT_EQ(error, "No cached serial numbers");
    put("7.fsl", "x");
    // Pretends 7 is already loaded. The load then succeeds without delivering anything, because
    // 7.fsl is no newer than the source.
    s->major_serial = 7;
    EXPECT_EQ(load(s), 0);
    EXPECT_TRUE(seen_.files.empty());
    put("8.fsl", "bad");
    // 8.fsl is newer but can't be decoded, and 7.fsl is not newer than the current serial, so no
    // file is left to fall back to. The load fails and the source keeps serial 7.
    EXPECT_EQ(load(s, &error), 1);
    EXPECT_EQ(s->major_serial, 7u);
}

TEST_F(LoadDisk, SignaturesWithTheirChecksumFiles) {
    pack_signatures(8122, "1.2.3.4 10\n");
    pack_signatures(8123, "1.2.3.4 100\n");
    pack_signatures(8124, "1.2.3.4 0\n", false);
    put("8125.hs2.z.aes", "cut");  // no checksum file
    put("77-zdata.txt");
    mu_source *s = signatures();
    // 8125 lacks its checksum file and 8124 has a wrong one, so 8123 is the newest usable pair.
    // 8122 is just as good but older, and it is not delivered.
    EXPECT_EQ(load(s), 0);
    EXPECT_EQ(seen_.files, std::vector<std::string>{"1.2.3.4 100\n"});
    EXPECT_EQ(s->major_serial, 8123u);
    // The marker carries the loaded serial in its name, and loading 8123 removes the stale marker
    // for 77.
    EXPECT_TRUE(exists("8123-zdata.txt"));
    EXPECT_FALSE(exists("77-zdata.txt"));
    // Two files failed. The counts of both codes are added, so the test doesn't fix which code
    // reports which kind of failure.
    EXPECT_GE(lines_with_code(2187).size() + lines_with_code(2188).size(), 2u);
}

TEST_F(LoadDisk, RecoveringSourceKeepsToItsSafeFile) {
    put("410.fsl", "safe");
    put("412.fsl", "unsafe");
    // The "fsl 410 0" line makes 410 the safe file for this source, so 412 is the unsafe one
    // although it is newer.
    state("srl_set.safe", "sp\nfsl 410 0\n");
    mu_source *s = fsl();
    // A timer that is set puts the source in recovery. Five seconds back on the test clock is well
    // short of the 7200 set in SetUp.
    s->recovery_timer = clock_now() - 5;
    EXPECT_EQ(load(s), 0);
    EXPECT_EQ(seen_.files, std::vector<std::string>{"safe"});
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2186, "Will load source fsl from safe set (" + path("412.fsl") + " is not safe)"));
    EXPECT_EQ(s->safe_timer, 0);
    // A file other than the safe one starts the safe timer.
    s->recovery_timer = 0;
    // The first load left the serial at 410. Back at 0, both files count as newer, and without
    // recovery the higher one, 412, is taken.
    s->major_serial = 0;
    seen_.files.clear();
    EXPECT_EQ(load(s), 0);
    EXPECT_EQ(seen_.files, std::vector<std::string>{"unsafe"});
    // Exact equality works because the test clock doesn't run on by itself.
    EXPECT_EQ(s->safe_timer, clock_now());
}

}  // namespace
