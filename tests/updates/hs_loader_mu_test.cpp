// The rls hand-off and VQ_Microupdate_Info: the name check, calls before and after a file
// arrived, a file that cannot be encrypted, the ciphertext decrypted by the openssl command,
// and the information before, while and after it is published.
#include "updates/hs_loader_mu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/deploy_keys.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

struct Calls {
    std::vector<std::string> data;
};

// The user pointer given at registration comes back as a 64-bit integer and is cast back to Calls
// here. The bytes are copied with their length, so the record doesn't depend on the caller's
// buffer and keeps embedded zero bytes.
void record(uint64_t user, const void *data, uint64_t length) {
    reinterpret_cast<Calls *>(static_cast<uintptr_t>(user))->data.emplace_back(static_cast<const char *>(data),
                                                                                 length);
}

std::string key_hex() {
    uint8_t key[DEPLOY_KEY_SIZE];
    EXPECT_TRUE(deploy_key_get(DEPLOY_KEY_RLS, key));
    std::string out;
    // Two hex digits and the terminating zero; a byte of 10 becomes "0a", so the key keeps its
    // full width for the -K option.
    char b[3];
    for (uint8_t c : key) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// openssl enc -d over the ciphertext.
std::string decrypt(const std::string &cipher) {
    // Running a separate program checks the ciphertext against another implementation than the one
    // that made it. The file is removed once the command has finished.
    char path[] = "/tmp/tarvik-rls-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, cipher.data(), cipher.size()), static_cast<ssize_t>(cipher.size()));
    close(fd);
    std::string cmd = "openssl enc -d -aes-256-cbc -K " + key_hex() + " -iv 00000000000000000000000000000000 -in " +
                      path;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    // Appends by count rather than as a C string, because the plain text may hold zero bytes.
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the command's exit status, so a decryption that openssl rejects fails here, as
    // does a pipe that did not open.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    unlink(path);
    return out;
}

class RlsHandOff : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-mu-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        capture_logs();
        // The deployment keys are loaded before the hand-off is set up for encryption. key_hex()
        // later reads the RLS key from the same store, so both sides use one key.
        ASSERT_EQ(deploy_keys_load(dir_.c_str()), 0);
        ASSERT_EQ(hs_loader_rls_setup(hs_loader_get()), 0);
    }
    void TearDown() override {
        // Clears the registered callback, which points at a Calls object local to the finished
        // test. Left in place, the next file received would be recorded into a dead object.
        hs_loader_rls_teardown(hs_loader_get());
        hs_loader_clear_info();
        stop_capture();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // Index 0 stands for a complete file; another index marks an incremental one, which is
    // refused.
    static int receive(const std::string &file, int index = 0, std::string *error = nullptr) {
        char text[256] = "";
        int rc = hs_loader_rls_receive(hs_loader_get(), "rls", index, file.data(), file.size(), text, sizeof text);
        if (error) *error = text;
        return rc;
    }
    std::string dir_;
};

TEST_F(RlsHandOff, OnlyTheNameRlsOfLengthThree) {
    Calls calls;
    EXPECT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &calls), 0);
    EXPECT_EQ(VQ_Tarv_RegisterMUCB("fsl", 3, record, &calls), 1);
    // The literal has four bytes with its terminating zero, so a length of 4 still stays inside
    // it. The right letters with the wrong length are refused.
    EXPECT_EQ(VQ_Tarv_RegisterMUCB("rls", 4, record, &calls), 1);
    EXPECT_EQ(VQ_Tarv_RegisterMUCB("rlsx", 4, record, &calls), 1);
    EXPECT_EQ(VQ_Tarv_RegisterMUCB("rl", 2, record, &calls), 1);
    EXPECT_EQ(VQ_Tarv_RegisterMUCB(nullptr, 3, record, &calls), 1);
    EXPECT_TRUE(calls.data.empty());
}

TEST_F(RlsHandOff, RegisteredBeforeGetsEveryFileOnceAndTheCiphertextDecrypts) {
    Calls calls;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &calls), 0);
    // Nothing has been received yet, so registering makes no call.
    EXPECT_TRUE(calls.data.empty());
    ASSERT_EQ(receive("first rls file\n"), 0);
    // The explicit length is needed because of the zero byte inside. The literal has 32
    // characters, and 33 takes in its terminating zero as well.
    ASSERT_EQ(receive(std::string("second\0file of 32 bytes........\n", 33)), 0);
    ASSERT_EQ(calls.data.size(), 2u);
    // Padding fills up to the next multiple of 16: the 15 bytes of the first file become 16, and
    // the 33 of the second become 48.
    EXPECT_EQ(calls.data[0].size(), 16u);
    EXPECT_EQ(decrypt(calls.data[0]), "first rls file\n");
    EXPECT_EQ(calls.data[1].size(), 48u);
    EXPECT_EQ(decrypt(calls.data[1]), std::string("second\0file of 32 bytes........\n", 33));
}

TEST_F(RlsHandOff, RegisteredAfterGetsTheHeldFileAtOnceThenEachNewOne) {
    ASSERT_EQ(receive("held"), 0);
    Calls calls;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &calls), 0);
    // The held file is delivered during registration itself, before another one arrives.
    ASSERT_EQ(calls.data.size(), 1u);
    EXPECT_EQ(decrypt(calls.data[0]), "held");
    ASSERT_EQ(receive("next"), 0);
    ASSERT_EQ(calls.data.size(), 2u);
    EXPECT_EQ(decrypt(calls.data[1]), "next");
    // A later registration replaces the first and gets the held file again.
    Calls second;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &second), 0);
    ASSERT_EQ(second.data.size(), 1u);
    EXPECT_EQ(decrypt(second.data[0]), "next");
    // The second registration was served on its own; the replaced one still has its two files.
    EXPECT_EQ(calls.data.size(), 2u);
}

TEST_F(RlsHandOff, IncrementalFilesAreRefused) {
    Calls calls;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &calls), 0);
    std::string error;
    // The refusal comes back as an error text, and the registered callback is not called.
    EXPECT_EQ(receive("x", 1, &error), 1);
    EXPECT_EQ(error, "Incremental updates not supported");
    EXPECT_TRUE(calls.data.empty());
}

TEST_F(RlsHandOff, AFileThatCannotBeEncryptedLeavesNothingToHandOver) {
    ASSERT_EQ(receive("old"), 0);
    // Without an encoder (its set-up failed) the file is dropped, and the old one with it.
    vq_aes_clear(&hs_loader_get()->rls_encoder);
    std::string error;
    EXPECT_EQ(receive("new", 0, &error), 1);
    EXPECT_EQ(error, "Could not encode VQAE MU CB Data (error -5)");
    Calls calls;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &calls), 0);
    // Registration hands over a held file if there is one, so an empty list proves that "old" was
    // dropped when "new" failed.
    EXPECT_TRUE(calls.data.empty());
    // Setting up again restores the encoder and keeps the registration made in between, so "after"
    // is delivered without registering anew.
    ASSERT_EQ(hs_loader_rls_setup(hs_loader_get()), 0);
    ASSERT_EQ(receive("after"), 0);
    ASSERT_EQ(calls.data.size(), 1u);
    EXPECT_EQ(decrypt(calls.data[0]), "after");
}

TEST_F(RlsHandOff, SetupKeepsTheRegistrationTeardownClearsIt) {
    Calls calls;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, &calls), 0);
    // A second set-up without a teardown, after which the callback still gets "one".
    ASSERT_EQ(hs_loader_rls_setup(hs_loader_get()), 0);
    ASSERT_EQ(receive("one"), 0);
    EXPECT_EQ(calls.data.size(), 1u);
    hs_loader_rls_teardown(hs_loader_get());
    ASSERT_EQ(hs_loader_rls_setup(hs_loader_get()), 0);
    ASSERT_EQ(receive("two"), 0);
    // The count stays at 1: teardown dropped the callback, and the set-up after it did not bring
    // it back.
    EXPECT_EQ(calls.data.size(), 1u);
}

class MicroupdateInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-mi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        capture_logs();
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
    }
    void TearDown() override {
        // The published information outlives a test, so it is cleared for the next one, which may
        // expect nothing to be published.
        hs_loader_clear_info();
        cfe_shutdown();
        stop_capture();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string dir_;
};

TEST_F(MicroupdateInfo, NullOutputsAreRefused) {
    char *type = nullptr;
    int major = 0, minor = 0, state = 0;
    int64_t time = 0;
    // One output is null in each call. The result is 1 even though nothing has been published, a
    // state that gives 0 when the pointers are good, so the pointers are checked in that state
    // too.
    EXPECT_EQ(VQ_Microupdate_Info(nullptr, &major, &minor, &time, &state), 1);
    EXPECT_EQ(VQ_Microupdate_Info(&type, nullptr, &minor, &time, &state), 1);
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, nullptr, &time, &state), 1);
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, nullptr, &state), 1);
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, nullptr), 1);
}

TEST_F(MicroupdateInfo, UntouchedBeforePublishedAndAfterCleared) {
    // Distinct starting values show whether an output was written. The call returns 0 even with
    // nothing published, so a caller can't learn that from the result and must set its outputs
    // beforehand.
    char sentinel[] = "untouched";
    char *type = sentinel;
    int major = -7, minor = -8, state = -9;
    int64_t time = -10;
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    EXPECT_EQ(type, sentinel);
    EXPECT_EQ(major, -7);
    EXPECT_EQ(minor, -8);
    EXPECT_EQ(time, -10);
    EXPECT_EQ(state, -9);

    mu_source s{};
    s.major_serial = 8123;
    s.minor_serial = 8125;
    s.last_complete_download = 1700000000;
    s.last_incremental_download = 1700000600;
    s.state = 1;
    hs_loader_publish_info(&s);
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    // This must stop the test on failure, because the pointer is freed two lines down and the
    // sentinel is an array on the stack.
    ASSERT_NE(type, sentinel);
    EXPECT_STREQ(type, "sp_sender_rep.4");
    // The type text belongs to the caller, who gives it back through VQ_Tarv_Free.
    VQ_Tarv_Free(type);
    EXPECT_EQ(major, 8123);
    EXPECT_EQ(minor, 8125);
    // The time is the larger of the two downloads: 1700000600 for the incremental one against
    // 1700000000 for the complete one.
    EXPECT_EQ(time, 1700000600);
    EXPECT_EQ(state, 1);

    // The later of the two downloads; a failed last update reads 0.
    s.last_complete_download = 1700001000;
    s.state = 0;
    hs_loader_publish_info(&s);
    // The previous text was freed, so the pointer is set to something valid before it is used
    // again.
    type = sentinel;
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    VQ_Tarv_Free(type);
    EXPECT_EQ(time, 1700001000);
    EXPECT_EQ(state, 0);

    hs_loader_clear_info();
    type = sentinel;
    major = -7;
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    // After clearing, the call leaves its outputs alone again, just as before the first
    // publication.
    EXPECT_EQ(type, sentinel);
    EXPECT_EQ(major, -7);
}

}  // namespace
