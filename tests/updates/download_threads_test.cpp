// The stop flag set by another thread during a transfer: the download ends SIGNALED within a
// second and the listeners drop what they received.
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
    g_server->slow(path, true);
    download_ctx *d = make("signatures", 0, 1500);
    char error[512] = "";
    download_step_status status{error, sizeof error, 0, 0, 0};
    int code = 0;
    while (d->state != DOWNLOAD_MU_INIT) ASSERT_EQ(hs_downloader(d, &status, &code), 0) << error;
    rec_ = Recorder{};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        net_request_stop(&net_);
    });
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

}  // namespace
