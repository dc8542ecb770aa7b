// The deployment keys file: built-in defaults, replaced keys, bad lines, and the hand-over of
// the analysis library's keys. Key values never reach a log line.
#include "scoring/deploy_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "analysis/pinnix_keys.h"
#include "foundation/vq_lenient.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Checks how the deployment keys are loaded from a directory's keys file and read back by id. The
// tests write a file into a temporary directory, call deploy_keys_load and compare the keys as
// hexadecimal text, along with the log lines the load produced. Each load starts again from the
// built-in values, so a key the file does not set properly has its default afterwards. The keys
// are shared by the whole process, so the latest load decides what deploy_key_get returns. This
// table lists the expected names in id order.
constexpr const char *kNames[DEPLOY_KEY_COUNT] = {
    "kv data",           "envelope", "ip signature", "version",        "upload",  "payload",
    "statistics report", "tracking", "rls",          "complete cache", "session", "data file"};

// Reads the key now in force and returns it as 64 lower-case digits. The buffer has one more byte
// for the terminator.
std::string key_hex(uint32_t id) {
    uint8_t k[DEPLOY_KEY_SIZE];
    EXPECT_TRUE(deploy_key_get(id, k));
    char out[2 * DEPLOY_KEY_SIZE + 1];
    vq_hex_encode(k, sizeof k, out);
    return out;
}

// Gives each test a directory of its own without a keys file in it, and captures the log so that
// both messages and leaked values can be looked for.
class Keys : public ::testing::Test {
  protected:
    void SetUp() override {
        strcpy(dir, "/tmp/deploy_keys_test.XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/" + DEPLOY_KEYS_FILE_NAME;
        capture_logs();
    }
    void TearDown() override {
        stop_capture();
        unlink(path.c_str());
        rmdir(dir);
    }
    // Opened in binary mode so that the carriage returns in the test data reach the file
    // unchanged.
    void write(const std::string &content) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // The built-in values, read from a directory without a file.
    std::string default_hex(uint32_t id) {
        // Loading from an empty directory puts every built-in key back in force. Tests that
        // compare with a default fetch it before loading their own file, since this call would
        // replace the keys that file set.
        char empty[] = "/tmp/deploy_keys_empty.XXXXXX";
        EXPECT_NE(mkdtemp(empty), nullptr);
        EXPECT_EQ(deploy_keys_load(empty), 0);
        rmdir(empty);
        return key_hex(id);
    }
    char dir[64];
    std::string path;
};

const std::string kA(64, 'a');
// Mixes upper-case and lower-case digits to show that both are accepted; keys read back through
// key_hex are compared with the lower-case form below.
const std::string kB = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string kBLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST_F(Keys, NamesAndIds) {
    for (uint32_t id = 0; id < DEPLOY_KEY_COUNT; ++id) EXPECT_STREQ(deploy_key_name(id), kNames[id]);
    // The count is the first id out of range: it has no name and no key.
    EXPECT_EQ(deploy_key_name(DEPLOY_KEY_COUNT), nullptr);
    uint8_t k[DEPLOY_KEY_SIZE];
    EXPECT_FALSE(deploy_key_get(DEPLOY_KEY_COUNT, k));
    EXPECT_FALSE(deploy_key_get(0, nullptr));
}

TEST_F(Keys, WithoutAFileEveryKeyIsItsDistinctDefault) {
    EXPECT_EQ(deploy_keys_load(dir), 0);
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2963, "No keys file " + path + ": the built-in deployment keys are in use"));
    std::set<std::string> seen;
    for (uint32_t id = 0; id < DEPLOY_KEY_COUNT; ++id) {
        std::string h = key_hex(id);
        EXPECT_EQ(h.size(), 64u);
        // insert reports false for a value already in the set, so two ids sharing a default would
        // fail here.
        EXPECT_TRUE(seen.insert(h).second) << kNames[id];
    }
    EXPECT_EQ(key_hex(DEPLOY_KEY_IP_SIGNATURE),
              "63074b175e0160b916995919cead76d3b1e81a2cdd61911ad72b1cc6ee98d304");
    // A null or empty directory is no error and leaves the built-in keys in use.
    EXPECT_EQ(deploy_keys_load(nullptr), 0);
    EXPECT_EQ(deploy_keys_load(""), 0);
    EXPECT_EQ(key_hex(DEPLOY_KEY_PAYLOAD), default_hex(DEPLOY_KEY_PAYLOAD));
}

TEST_F(Keys, TheFileReplacesTheKeysItNames) {
    const std::string upload_default = default_hex(DEPLOY_KEY_UPLOAD);
    // One file covers the accepted layouts: a comment ended by CR LF, an empty line, blanks and a
    // tab before a name, blanks around the value, none around "=", and a last line without a line
    // break.
    write("# deployment keys\r\n\n   ip signature =  " + kA + "  \r\n\tpayload=" + kB + "\n# end");
    EXPECT_EQ(deploy_keys_load(dir), 0);
    EXPECT_EQ(key_hex(DEPLOY_KEY_IP_SIGNATURE), kA);
    EXPECT_EQ(key_hex(DEPLOY_KEY_PAYLOAD), kBLower);
    // A key the file does not mention keeps its built-in value.
    EXPECT_EQ(key_hex(DEPLOY_KEY_UPLOAD), upload_default);
    EXPECT_FALSE(any_log_contains(kA));
    // Looks for the first 16 digits as well, so a shortened value in a log line would be caught.
    // They contain no letters, so the case used for logging makes no difference.
    EXPECT_FALSE(any_log_contains(kB.substr(0, 16)));
}

TEST_F(Keys, TheStatisticsReportKeyIsNamedWithItsBlank) {
    // The name reaches up to the "=" and may contain a blank; cutting it at the first blank would
    // leave "statistics", which is no key.
    write("statistics report = " + kB + "\n");
    EXPECT_EQ(deploy_keys_load(dir), 0);
    EXPECT_EQ(key_hex(DEPLOY_KEY_STATS_REPORT), kBLower);
    EXPECT_EQ(key_hex(DEPLOY_KEY_PAYLOAD), default_hex(DEPLOY_KEY_PAYLOAD));
}

TEST_F(Keys, BadLinesAreLoggedAndKeepTheDefault) {
    const std::string version_default = default_hex(DEPLOY_KEY_VERSION);
    const std::string envelope_default = default_hex(DEPLOY_KEY_ENVELOPE);
    // 62 digits still form whole bytes, 31 of them, so only the length check can refuse this
    // value.
    const std::string short_value = kA.substr(0, 62);
    // Fetching the defaults loaded an empty directory and logged about it; those lines are dropped
    // first.
    clear_logs();
    write("version = " + short_value + "\n" + "envelope = " + kA.substr(0, 63) + "g\n" +
          "no equals sign here\n" + "upload = " + kA + "\n" + "upload = " + kB + "\n" + "nosuchkey = " + kB +
          "\n");
    EXPECT_EQ(deploy_keys_load(dir), 1);
    EXPECT_EQ(key_hex(DEPLOY_KEY_VERSION), version_default);
    EXPECT_EQ(key_hex(DEPLOY_KEY_ENVELOPE), envelope_default);
    EXPECT_EQ(key_hex(DEPLOY_KEY_UPLOAD), kA);  // the first line counts
    const std::string p = " of keys file " + path + " is malformed: ";
    EXPECT_TRUE(
        logged(HOST_LOG_ERR, 2961, "Line 1" + p + "64 hexadecimal digits are needed for \"version\""));
    EXPECT_TRUE(
        logged(HOST_LOG_ERR, 2961, "Line 2" + p + "64 hexadecimal digits are needed for \"envelope\""));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2961, "Line 3" + p + "no \"=\" between name and value"));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2961, "Line 5" + p + "a second value for \"upload\""));
    // An unknown name is only a warning, and the line shows the name but not the value.
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2962, "Line 6 of keys file " + path + " names no key: nosuchkey"));
    EXPECT_FALSE(any_log_contains(short_value));
    EXPECT_FALSE(any_log_contains(kA.substr(0, 20)));
}

// Lets a file carry keys this library does not know without making the load fail.
TEST_F(Keys, AnUnknownNameAloneIsNoError) {
    write("future key = " + kA + "\n");
    EXPECT_EQ(deploy_keys_load(dir), 0);
}

TEST_F(Keys, AnUnreadableFileKeepsEveryDefault) {
    const std::string kv_default = default_hex(DEPLOY_KEY_KV_DATA);
    // A directory cannot be read as a file by any user, whereas permission bits would not stop a
    // test run as root.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a directory where the file should be
    clear_logs();
    EXPECT_EQ(deploy_keys_load(dir), 1);
    EXPECT_EQ(lines_with_code(2960).size(), 1u);
    EXPECT_EQ(key_hex(DEPLOY_KEY_KV_DATA), kv_default);
    // TearDown removes the file with unlink, which does not remove a directory, so it has to go
    // here for the parent to be removable.
    rmdir(path.c_str());
}

TEST_F(Keys, TheAnalysisLibraryGetsTheKvDataAndEnvelopeKeys) {
    write("kv data = " + kA + "\nenvelope = " + kB + "\n");
    ASSERT_EQ(deploy_keys_load(dir), 0);
    // Loading alone changes only the deployment keys; this call hands the two keys on to the
    // analysis library.
    ASSERT_TRUE(deploy_keys_install_analysis());
    uint8_t kv[PINNIX_KEY_SIZE];
    uint8_t env[PINNIX_KEY_SIZE];
    ASSERT_TRUE(pinnix_keys_get_kv_data(kv));
    ASSERT_TRUE(pinnix_keys_get_envelope(env));
    char text[65];
    vq_hex_encode(kv, sizeof kv, text);
    EXPECT_EQ(std::string(text), kA);
    vq_hex_encode(env, sizeof env, text);
    EXPECT_EQ(std::string(text), kBLower);
    pinnix_keys_install(nullptr);
}

}  // namespace
