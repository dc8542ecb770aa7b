// End to end over the library's objects: the "signatures" source of the hot-set's own
// registration, loaded from a file packed into the cache directory, replaced by a newer complete
// set from the loopback service at the next pass, and a kill during that download which keeps
// the old verdict until the next pass resumes the partial file.
#include <signal.h>
#include <sys/wait.h>

#include "tests/updates/hotset_update_support.h"
#include "updates/hs_local_files.h"
#include "updates/mu_pack.h"

using namespace hotset_update_test;

namespace {

TEST_F(UpdateHotset, PackedFileThenNewerSetThenAKillDuringTheDownload) {
    // 1. A file packed as tarvik-pack packs it, in the cache directory.
    uint8_t key[MU_PACK_KEY_SIZE];
    ASSERT_TRUE(mu_pack_parse_key(kFileKeyHex, key));
    const std::string text = "s=0A010203&e=17&scr=100\n";
    vq_bytebuf file{}, sums{};
    char error[256] = "";
    ASSERT_EQ(mu_pack_data_file(key, MU_PACK_BLOCK_SIZE, text.data(), text.size(), &file, error, sizeof error), 0);
    ASSERT_EQ(mu_pack_checksum(file.data, file.len, key, &sums), 0);
    stand_in::write_file(cached("8123.hs2.z.aes"), std::string(file.data, file.len));
    stand_in::write_file(cached("8123.cksum.txt"), std::string(sums.data, sums.len));
    vq_buffer_release(&file);
    vq_buffer_release(&sums);
    ASSERT_EQ(hs_loader_update_from_disk(loader_, signatures_, error, sizeof error), 0) << error;
    EXPECT_EQ(score_of(kAddress), 100);
    EXPECT_EQ(signatures_->major_serial, 8123u);

    // 2. A newer complete set on the loopback service replaces it at the next pass.
    offer(8124, "s=0A010203&e=17&scr=40\n");
    pass();
    EXPECT_EQ(signatures_->major_serial, 8124u);
    EXPECT_EQ(score_of(kAddress), 40);

    // 3. Killed during the next download: the restart keeps the old verdict, and the next pass
    // resumes the partial file.
    // A kill that comes too late (the download already done) is tried again on a newer set.
    uint32_t serial = 8124, old_serial = 8124;
    int old_score = 40;
    std::string part;
    bool killed = false;
    for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
        ++serial;
        offer(serial, big_set(70 + attempt, 1500000));
        // Without incrementals the complete interval is 0: a set is due once a second has passed.
        signatures_->last_complete_download -= 10;
        part = cached(std::to_string(serial) + ".hs2.z.aes.part");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char text_error[512] = "";
            hs_loader_update_source(loader_, signatures_, text_error, sizeof text_error);
            _exit(0);
        }
        struct stat st {};
        for (int i = 0; i < 200000 && !(stat(part.c_str(), &st) == 0 && st.st_size > 0); ++i) usleep(50);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        killed = WIFSIGNALED(status) && stat(part.c_str(), &st) == 0 && st.st_size > 0;
        // A child that finished left the newer set on disk, or nothing.
        if (!killed && exists(cached(std::to_string(serial) + ".hs2.z.aes"))) {
            old_score = 70 + attempt;
            old_serial = serial;
        }
    }
    ASSERT_TRUE(killed) << "every download ended before its kill";
    EXPECT_FALSE(exists(cached(std::to_string(serial) + ".hs2.z.aes")));
    // The restart: a fresh hot-set loaded from disk answers with the old set.
    restart_hotset();
    ASSERT_EQ(hs_loader_update_from_disk(loader_, signatures_, error, sizeof error), 0) << error;
    EXPECT_EQ(signatures_->major_serial, old_serial);
    EXPECT_EQ(score_of(kAddress), old_score);
    clear_logs();
    loader_->serial_list_next_fetch = 0;
    pass();
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2661,
                       "Resuming interrupted download for " + cached(std::to_string(serial) + ".hs2.z.aes")));
    EXPECT_EQ(signatures_->major_serial, serial);
    EXPECT_EQ(score_of(kAddress), 70 + static_cast<int>(serial - 8125));
    EXPECT_FALSE(exists(part));
}

}  // namespace
