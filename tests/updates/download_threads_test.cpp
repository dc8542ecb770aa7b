// Downloads with a second thread: the stop flag set during a transfer (the download ends
// SIGNALED within a second and the listeners drop what they received), and a file read from a
// socket that another thread writes, with its copy kept only when the checksum matches.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/updates/download_support.h"

using namespace download_test;

namespace {

using DownloadStop = DownloadFixture;

TEST_F(DownloadStop, DuringTransfer) {
    const std::string file = protect(signature_text(40000, 14), kFileKeyHex);
    place_signatures(1500, file, checksum_text(file));
    const std::string path = "hs1/sp_sender_rep.4/complete/1500.hs2.z.aes";
    // The slow setting keeps the transfer running long enough for the stop to arrive partway
    // through; it lives in the shared server, so it is switched off again at the end.
    g_server->slow(path, true);
    download_ctx *d = make("signatures", 0, 1500);
    char error[512] = "";
    download_step_status status{error, sizeof error, 0, 0, 0};
    int code = 0;
    while (d->state != DOWNLOAD_MU_INIT) ASSERT_EQ(hs_downloader(d, &status, &code), 0) << error;
    // Drops whatever the earlier steps recorded, so the ends checked below come only from the
    // interrupted transfer.
    rec_ = Recorder{};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        net_request_stop(&net_);
    });
    // The clock starts once the stopper thread exists, so the 1700 ms limit below is its 700 ms
    // sleep plus one second for the transfer to notice the flag.
    auto started = std::chrono::steady_clock::now();
    int rc = hs_downloader(d, &status, &code);
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(d->state, DOWNLOAD_SIGNALED);
    EXPECT_LT(took, std::chrono::milliseconds(1700)) << "the stop is seen within a second";
    EXPECT_EQ(rec_.ends, std::vector<int>{1});
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "write_sigs_curlcb: got signaled"));
    EXPECT_FALSE(exists(cached("1500.hs2.z.aes")));
    g_server->slow(path, false);
    download_ctx_free(d);
}

TEST_F(DownloadStop, ReadStreamFromASocketKeepsAVerifiedCopy) {
    const std::string plain = signature_text(30000, 15);
    const std::string file = protect(plain, kFileKeyHex);
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "matching checksum" : "checksum that does not match");
        std::string checksum = sha1_hex(file);
        // Changes one digit and keeps the length: '0' becomes '1' and any other digit becomes '0',
        // so the result always differs from the real checksum. The key line stays right in both
        // passes.
        if (!good) checksum[1] = checksum[1] == '0' ? '1' : '0';
        stand_in::write_file(cached("1410.cksum.txt"), checksum + "\n" + kFileKeyHex + "\n");
        // Without this, the copy kept by the matching pass would still be there when the second
        // pass checks that none exists.
        unlink(cached("1410.hs2.z.aes").c_str());
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Writing needs its own thread because a socket buffer may fill before the whole file is
        // in, and write would then block until the other end is read.
        std::thread writer([&] {
            size_t at = 0;
            while (at < file.size()) {
                // A write may take fewer bytes than offered, so the position advances by n, not by
                // 1000.
                ssize_t n = write(fds[1], file.data() + at, std::min<size_t>(1000, file.size() - at));
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            // Closing this end is what gives the reader its end of file.
            close(fds[1]);
        });
        rec_ = Recorder{};
        download_ctx *d = make("signatures", 0, 1410, DOWNLOAD_LOAD_FROM_CACHE);
        char error[512] = "";
        download_step_status status{error, sizeof error, 0, 0, 0};
        int code = 0;
        EXPECT_EQ(hs_downloader(d, &status, &code), 0);
        int rc = download_read_stream(d, fds[0], true, true, error, sizeof error);
        writer.join();
        EXPECT_EQ(rc, good ? 0 : -1) << error;
        // Exactly one end is expected per pass: 0 keeps the data, 1 reports the mismatch.
        EXPECT_EQ(rec_.ends, std::vector<int>{good ? 0 : 1});
        EXPECT_EQ(exists(cached("1410.hs2.z.aes")), good);
        if (good) {
            EXPECT_EQ(stand_in::slurp(cached("1410.hs2.z.aes")), file);
        }
        EXPECT_FALSE(exists(cached("1410.hs2.z.aes.part")));
        download_ctx_free(d);
    }
}

}  // namespace
