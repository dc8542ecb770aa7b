// Kills at random moments of update passes. A child makes its pid file and runs passes of the
// "signatures" source against the stand-in service until it is killed (SIGKILL); each restart
// finds the stale pid file, loads from disk and must find the old or the new complete set (never
// none, never a mix), and crash recovery marks the newest file of a meta-data source that is not
// its safe file as unsafe. The first test runs the download machine with a recording listener on
// a fast service; the second runs the hot-set's own registration against a rate-limited service,
// so that most kills cut a download, and scores the listed address after each restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "net/net_module.h"
#include "scoring/deploy_keys.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"
#include "tests/updates/hotset_update_support.h"
#include "updates/download_machine.h"
#include "updates/hs_loader.h"
#include "updates/hs_local_files.h"
#include "updates/hs_recovery.h"
#include "updates/hs_update.h"
#include "updates/mu_pack.h"
#include "updates/mu_source.h"
#include "updates/srl_set.h"

using namespace cfe_test;

namespace {

constexpr const char kSessionHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";

std::string set_text(uint32_t serial) {
    std::string s = "set " + std::to_string(serial) + "\n";
    while (s.size() < (3u << 20)) s += "entry " + std::to_string(serial) + " " + std::to_string(s.size()) + "\n";
    return s;
}

struct Pack {
    std::string file, sums;
};

Pack pack(uint32_t serial) {
    uint8_t key[MU_PACK_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(serial * 3 + i);
    const std::string text = set_text(serial);
    vq_bytebuf file{}, sums{};
    char error[128];
    EXPECT_EQ(mu_pack_data_file(key, MU_PACK_BLOCK_SIZE, text.data(), text.size(), &file, error, sizeof error), 0);
    EXPECT_EQ(mu_pack_checksum(file.data, file.len, key, &sums), 0);
    Pack p{std::string(file.data, file.len), std::string(sums.data, sums.len)};
    vq_buffer_release(&file);
    vq_buffer_release(&sums);
    return p;
}

struct Loaded {
    std::string text;
    bool ended = false;
};
int begin_cb(void *user, int, char *, size_t, void **) {
    static_cast<Loaded *>(user)->text.clear();
    return 0;
}
int entry_cb(void *user, int, const char *data, size_t length, int, char *, size_t, void *) {
    static_cast<Loaded *>(user)->text.append(data, length);
    return 0;
}
int end_cb(void *user, int, int failed, int, char *, size_t, void *) {
    static_cast<Loaded *>(user)->ended = !failed;
    return 0;
}
int copy_decode(void *, const char *raw, size_t n, vq_strbuilder *out, char *, size_t) {
    return vq_strbuilder_set(out, raw, n);
}
int receive_cb(void *, const char *, int, const char *, size_t, char *, size_t) {
    return 0;
}
const mu_listener_ops kListener{nullptr, begin_cb, entry_cb, end_cb};
const mu_listener_ops kMetaListener{receive_cb, nullptr, nullptr, nullptr};
const mu_source_ops kCopyOps{copy_decode, nullptr, nullptr, nullptr, nullptr};

void set(const char *key, const char *value) {
    Outcome o = commit_one(CFE_SRC_USER, key, value, false);
    ASSERT_EQ(o.result, 0) << key << ": " << o.reason;
    if (cfg_current()) cfg_pin_refresh();
}

TEST(UpdateKills, OldOrNewCompleteSetNeverNone) {
    stand_in::Server server;
    if (!server.start()) GTEST_SKIP() << stand_in::skip_text();
    // The server goes with the test, however it ends (children end by SIGKILL or _exit).
    struct StopServer {
        stand_in::Server &server;
        ~StopServer() { server.stop(); }
    } stop_server{server};
    const std::string etc = server.dir + "/etc-kill";
    const std::string cache = etc + "/cache/micro_updates";
    ASSERT_TRUE(stand_in::run("mkdir -p '" + cache + "/states'"));
    stand_in::write_file(etc + "/tarvik.keys", std::string("session = ") + kSessionHex + "\n");
    capture_logs();
    ASSERT_EQ(cfe_init(etc.c_str()), 0);
    cfe_load_defaults();
    set("micro-update hostname", "127.0.0.1");
    set("micro-update port", std::to_string(server.plain).c_str());
    set("enable ssl", "no");
    set("service hostname", "127.0.0.1");
    set("update session credentials", "joe:pw");
    set("micro-update cache path", (etc + "/cache").c_str());
    cfg_pin_enter();
    ASSERT_EQ(deploy_keys_load(etc.c_str()), 0);
    net_subsystem_start(nullptr);
    hs_loader *loader = hs_loader_get();
    loader->name = strdup("hs1");
    vq_mutex_init(&loader->stop_lock);
    loader->init_finished = true;
    mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, hs_downloader, nullptr);
    mu_add_source("fsl", "fsl", "fsl", MU_KIND_OTHER, &kCopyOps, mu_downloader, nullptr);
    Loaded loaded;
    mu_listener_handle h1{}, h2{};
    ASSERT_EQ(mu_add_listener("signatures", &kListener, &loaded, &h1), 0);
    ASSERT_EQ(mu_add_listener("fsl", &kMetaListener, nullptr, &h2), 0);
    mu_registry_snapshot(loader);
    mu_source *sigs = mu_source_find("signatures");
    mu_source *fsl = mu_source_find("fsl");
    sigs->checksum_files = 1;

    // The first set is on disk; the meta-data source runs a file that is not its safe one.
    uint32_t serial = 100;
    Pack first = pack(serial);
    stand_in::write_file(cache + "/100.hs2.z.aes", first.file);
    stand_in::write_file(cache + "/100.cksum.txt", first.sums);
    stand_in::write_file(cache + "/410.fsl", "safe");
    stand_in::write_file(cache + "/411.fsl", "newer");
    stand_in::write_file(cache + "/states/srl_set.safe", "sp\nfsl 410 0\n");
    pid_file_remove();

    std::mt19937 random(54);
    uint32_t on_disk = serial;
    int resumed = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // A newer complete set on the service.
        const uint32_t next = on_disk + 1;
        Pack p = pack(next);
        server.place("hs1/sp_sender_rep.4/complete/" + std::to_string(next) + ".hs2.z.aes", p.file);
        server.place("hs1/sp_sender_rep.4/complete/cksum/" + std::to_string(next) + ".txt", p.sums);
        server.place("hs1/srl_meta.txt", "sp_sender_rep.4 " + std::to_string(next) + " 0\nfsl 411 0\n");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int stale = 0;
            pid_file_create(&stale);
            // The kill comes at a random moment of the passes, after the pid file exists.
            if (write(ready[1], "r", 1) != 1) _exit(1);
            sigs->major_serial = on_disk;
            sigs->minor_serial = on_disk;
            loader->serial_list_next_fetch = 0;
            for (;;) {
                char error[512];
                hs_loader_update_source(loader, sigs, error, sizeof error);
                loader->serial_list_next_fetch = 0;
            }
        }
        char byte = 0;
        close(ready[1]);
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        // The restart: a stale pid file, a load from disk, crash recovery.
        int stale = 0;
        ASSERT_EQ(pid_file_create(&stale), 0);
        EXPECT_EQ(stale, 1);
        set_clean_shutdown(stale ? 0 : 1);
        unlink((cache + "/states/srl_set.unsafe").c_str());
        fsl->recovery_timer = 0;
        tag_recovering_sources(loader);
        EXPECT_GT(fsl->recovery_timer, 0);
        EXPECT_EQ(srl_set_file_serial(SRL_SET_UNSAFE, "fsl", &serial), 0);
        EXPECT_EQ(serial, 411u);
        sigs->major_serial = 0;
        loaded = Loaded{};
        char error[512] = "";
        ASSERT_EQ(hs_loader_update_from_disk(loader, sigs, error, sizeof error), 0) << error;
        ASSERT_TRUE(sigs->major_serial == on_disk || sigs->major_serial == next) << sigs->major_serial;
        EXPECT_TRUE(loaded.ended);
        EXPECT_EQ(loaded.text, set_text(sigs->major_serial));
        on_disk = sigs->major_serial;
        // A download cut by the kill resumes from its partial file at the next pass, and the
        // newer set then replaces the old one.
        struct stat part {};
        if (on_disk != next && stat((cache + "/" + std::to_string(next) + ".hs2.z.aes.part").c_str(), &part) == 0 &&
            part.st_size > 0) {
            clear_logs();
            loader->serial_list_next_fetch = 0;
            loaded = Loaded{};
            EXPECT_EQ(hs_loader_update_source(loader, sigs, error, sizeof error), HS_UPDATE_OK) << error;
            EXPECT_TRUE(logged(HOST_LOG_INFO, 2661,
                               "Resuming interrupted download for " + cache + "/" + std::to_string(next) +
                                   ".hs2.z.aes"));
            EXPECT_EQ(sigs->major_serial, next);
            EXPECT_EQ(loaded.text, set_text(next));
            ++resumed;
            on_disk = sigs->major_serial;
        }
        ASSERT_EQ(pid_file_remove(), 0);
        set_clean_shutdown(1);
    }
    // Some kills came after the download, some during it.
    EXPECT_GT(on_disk, 100u);
    EXPECT_GT(resumed, 0);
    mu_remove_listener(h1);
    mu_remove_listener(h2);
    mu_registry_teardown(loader);
    free(loader->name);
    loader->name = nullptr;
    loader->init_finished = false;
    net_subsystem_stop();
    cfg_pin_leave();
    cfe_shutdown();
    stop_capture();
}

}  // namespace

namespace hotset_kills {

using namespace hotset_update_test;

class HotsetKills : public UpdateHotset {
  protected:
    // Each set lists the address with a score of its own.
    static int score_for(uint32_t serial) { return 10 + static_cast<int>(serial % 80); }
    // The listed address, then entries that compress poorly: about 16 KB on the wire, some
    // seconds at the service's rate, so that several kills come during one download.
    static std::string set_for(uint32_t serial) { return scattered_set(serial, score_for(serial), 2500); }
    static std::string data_path(uint32_t serial) {
        return "hs1/sp_sender_rep.4/complete/" + std::to_string(serial) + ".hs2.z.aes";
    }
};

TEST_F(HotsetKills, RateLimitedDownloadKilledKeepsOldOrNewVerdict) {
    // A meta-data source that runs a file that is not its safe one.
    mu_add_source("fsl", "fsl", "fsl", MU_KIND_OTHER, &download_test::kCopyOps, mu_downloader, nullptr);
    mu_registry_snapshot(loader_);
    mu_source *fsl = mu_source_find("fsl");
    ASSERT_NE(fsl, nullptr);
    ASSERT_EQ(mkdir((cache_ + "/states").c_str(), 0755), 0);
    stand_in::write_file(cached("410.fsl"), "safe");
    stand_in::write_file(cached("411.fsl"), "newer");
    stand_in::write_file(cache_ + "/states/srl_set.safe", "sp\nfsl 410 0\n");

    // The first set is on disk and loaded.
    uint32_t on_disk = 100;
    {
        const std::string file = protect(set_for(on_disk), kFileKeyHex);
        stand_in::write_file(cached("100.hs2.z.aes"), file);
        stand_in::write_file(cached("100.cksum.txt"), checksum_text(file));
    }
    char error[512] = "";
    ASSERT_EQ(hs_loader_update_from_disk(loader_, signatures_, error, sizeof error), 0) << error;
    ASSERT_EQ(score_of(kAddress), score_for(on_disk));
    pid_file_remove();

    std::mt19937 random(541);
    std::uniform_int_distribution<int> moment(0, 800);
    int cut = 0;  // restarts that found the newer set's download cut short
    uint32_t offered = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const uint32_t next = on_disk + 1;
        if (offered != next) {
            // A newer complete set, served slowly.
            offer(next, set_for(next));
            g_server->slow(data_path(next), true);
            offered = next;
        }
        // Without incrementals the complete interval is 0: a set is due once a second has passed.
        signatures_->last_complete_download -= 10;
        loader_->serial_list_next_fetch = 0;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int stale = 0;
            pid_file_create(&stale);
            if (write(ready[1], "r", 1) != 1) _exit(1);
            // Passes until the newer set is in, then waits for the kill.
            for (;;) {
                char text_error[512];
                if (signatures_->major_serial == next) {
                    pause();
                    continue;
                }
                hs_loader_update_source(loader_, signatures_, text_error, sizeof text_error);
                loader_->serial_list_next_fetch = 0;
                signatures_->last_complete_download -= 10;
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        // The restart: a stale pid file, crash recovery, a fresh hot set loaded from disk.
        int stale = 0;
        ASSERT_EQ(pid_file_create(&stale), 0);
        EXPECT_EQ(stale, 1);
        set_clean_shutdown(stale ? 0 : 1);
        unlink((cache_ + "/states/srl_set.unsafe").c_str());
        fsl->recovery_timer = 0;
        tag_recovering_sources(loader_);
        EXPECT_GT(fsl->recovery_timer, 0);
        uint32_t unsafe = 0;
        EXPECT_EQ(srl_set_file_serial(SRL_SET_UNSAFE, "fsl", &unsafe), 0);
        EXPECT_EQ(unsafe, 411u);
        restart_hotset();
        ASSERT_EQ(hs_loader_update_from_disk(loader_, signatures_, error, sizeof error), 0) << error;
        ASSERT_TRUE(signatures_->major_serial == on_disk || signatures_->major_serial == next)
            << signatures_->major_serial;
        // The old or the new set's verdict, never none.
        ASSERT_EQ(score_of(kAddress), score_for(signatures_->major_serial));
        struct stat part {};
        if (signatures_->major_serial == on_disk &&
            stat(cached(std::to_string(next) + ".hs2.z.aes.part").c_str(), &part) == 0 && part.st_size > 0)
            ++cut;
        if (signatures_->major_serial == next) g_server->slow(data_path(next), false);
        on_disk = signatures_->major_serial;
        ASSERT_EQ(pid_file_remove(), 0);
        set_clean_shutdown(1);
    }
    // Most kills cut a download, and downloads resumed across kills brought newer sets in.
    EXPECT_GT(cut, 25);
    EXPECT_GT(on_disk, 101u);
    g_server->slow(data_path(offered), false);
}

}  // namespace hotset_kills
