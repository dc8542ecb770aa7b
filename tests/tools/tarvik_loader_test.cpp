// hotstuff_loader through the program: the check pipeline runs it last and shuts it down after
// single_gene, score --start-checks brings the engine up and down through the same calls,
// --mu-info prints the loader's view once it is up, --hold keeps the engine up, and with --fxm
// the outbreak filter hands back what it holds at hotstuff_loader's shutdown.
#include <sys/stat.h>

#include <chrono>
#include <iterator>

#include "tests/tools/tarvik_runner.h"

using namespace tarvik_test;

namespace {

class TarvikLoader : public Tarvik {
  protected:
    // Each text in order in the program's log.
    static void expect_in_order(const std::string &err, const std::vector<std::string> &texts) {
        size_t at = 0;
        for (const std::string &t : texts) {
            size_t found = err.find(t, at);
            ASSERT_NE(found, std::string::npos) << t << "\n" << err;
            at = found + t.size();
        }
    }
};

TEST_F(TarvikLoader, ChecksRunHotstuffLoaderLastAndAfterSingleGeneAtShutdown) {
    Result r = run({"--log-level", "6", "--mu-info", "checks", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(k_samples + "/01-plain.eml: msgscore_0\n"), std::string::npos) << r.out;
    // The built-in configuration is read-only: sources at serial 0, no thread.
    EXPECT_NE(r.out.find("mu-info 0 type sp_sender_rep.4 major 0 minor 0 time 0 state "), std::string::npos) << r.out;
    expect_in_order(r.err, {"INIT 2951 Initializing Tarvik", "INIT 2919 Tarvik started (",
                            "STATS 2127 Shutting down", "MICROUPDATE 2231 Shutting down, stopping background micro-update loader.",
                            "SHUTDOWN 2920 Tarvik stopped"});
    EXPECT_EQ(count(r.err, "Tarvik started"), 1u);
}

TEST_F(TarvikLoader, ScoreStartChecksBringsTheEngineUpAndDownThroughTheChecks) {
    Result r = run({"--log-level", "6", "--mu-info", "score", "--start-checks", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("01-plain.eml"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mu-info 0 type sp_sender_rep.4 "), std::string::npos) << r.out;
    expect_in_order(r.err, {"INIT 2919 Tarvik started (", "STATS 2127 Shutting down",
                            "MICROUPDATE 2231 Shutting down", "SHUTDOWN 2920 Tarvik stopped"});
}

// Not read-only: the loader thread runs its passes (nothing to download, no network) and stops
// at single_gene's shutdown, before hotstuff_loader's.
TEST_F(TarvikLoader, TheLoaderThreadRunsWhileTheEngineIsUp) {
    std::string etc = dir_ + "/etc";
    ASSERT_EQ(mkdir(etc.c_str(), 0700), 0);
    write("etc/tarvik.cfg",
          "enable read-only = no\nenable micro-updates = no\nenable ssl = no\nenable quickstart = no\n"
          "enable complete cache = no\nreport statistics = no\nenable ip statistics = no\n"
          "enable fingerprint tracking = no\nmicro-update hostname = 127.0.0.1\ntarvik max log level = debug:debug\n");
    std::string cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj '/CN=Velquin Root' -keyout /dev/null -out " + quote(etc + "/vq_cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(cert.c_str()), 0);
    // The hold leaves the thread time for its first pass also on a loaded machine.
    Result r = run({"--config-dir", etc, "--log-level", "7", "--hold", "3", "checks", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The thread starts inside init, after the sources came from disk and before init's last
    // line: its first lines and "Tarvik started" come in either order.
    const size_t from_disk = r.err.rfind("MICROUPDATE 2228 Could not update ");
    ASSERT_NE(from_disk, std::string::npos) << r.err;
    expect_in_order(r.err.substr(from_disk),
                    {"MICROUPDATE 2163 Micro-update configuration:", "MICROUPDATE 2001 Sleeping for ",
                     // single_gene's shutdown stops the thread, before hotstuff_loader's.
                     "Download thread signaled. Exiting download loop.", "MICROUPDATE 2231 Shutting down",
                     "SHUTDOWN 2920 Tarvik stopped"});
    expect_in_order(r.err,
                    {"INIT 2919 Tarvik started (", "Download thread signaled. Exiting download loop."});
}

// Every message has a link, whose whiplash signature the filter tracks and no score reaches the
// threshold: all are remembered (the last ones most likely still queued when the engine goes
// down), and each comes back exactly once, at hotstuff_loader's shutdown, after every verdict.
TEST_F(TarvikLoader, FxmHandsBackEveryMessageOnceAtTheLoadersShutdown) {
    constexpr int kMessages = 300;
    std::string box;
    for (int i = 0; i < kMessages; ++i) {
        char subject[16];
        std::snprintf(subject, sizeof subject, "%04d", i);
        box += std::string("From news@example.org Mon Jun  2 10:00:00 2025\nFrom: News <news@example.org>\n") +
               "Subject: issue " + subject + "\nContent-Type: text/html\n\n<html><body><a href=\"https://" +
               "www.example.com/articles?id=7\">latest</a></body></html>\n";
    }
    std::string path = write("links.mbox", box);
    Result r = run({"--fxm", "--log-level", "6", "score", "--threshold", "50", "--start-checks", path});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string last = path + "#" + std::to_string(kMessages) + "\n";
    size_t last_verdict = r.out.find(last);
    ASSERT_NE(last_verdict, std::string::npos) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find(":8", last_verdict), std::string::npos) << "no whiplash signature";
    EXPECT_EQ(count(r.out, "fxm release ("), static_cast<size_t>(kMessages));
    EXPECT_EQ(count(r.out.substr(last_verdict), "fxm release ("), static_cast<size_t>(kMessages));
    EXPECT_EQ(count(r.out, "fxm reverdict"), 0u);
    expect_in_order(r.err, {"INIT 2919 Tarvik started (", "MICROUPDATE 2231 Shutting down",
                            "FXM 2581 Flurrix Mediator is shutting down", "SHUTDOWN 2920 Tarvik stopped"});
}

// An rls file in the cache reaches the host's registration through the loader: --rls writes the
// hand-off, which openssl decrypts back into the file (the keys file gives the rls key).
TEST_F(TarvikLoader, RlsHandOffDecryptsBackIntoTheFile) {
    const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string etc = dir_ + "/etc";
    std::string cache = dir_ + "/cache";
    ASSERT_EQ(std::system(("mkdir -p " + quote(etc) + " " + quote(cache + "/micro_updates")).c_str()), 0);
    write("etc/tarvik.cfg",
          "enable read-only = yes\nenable micro-updates = no\nenable quickstart = no\nreport statistics = no\n"
          "enable ip statistics = no\nenable fingerprint tracking = no\nmicro-update hostname = 127.0.0.1\n"
          "micro-update cache path = " + cache + "\n");
    write("etc/tarvik.keys", "rls = " + key + "\n");
    std::string cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj '/CN=Velquin Root' -keyout /dev/null -out " + quote(etc + "/vq_cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(cert.c_str()), 0);
    const std::string list = "host rule list\nsecond line\n";
    std::string plain = write("rls.txt", list);
    std::string pack = std::string(TARVIK_TOOLS_DIR) + "/tarvik-pack payload -k " + quote(etc) + " " + quote(plain) +
                       " " + quote(cache + "/micro_updates/5.rls");
    ASSERT_EQ(std::system(pack.c_str()), 0);
    std::string out = dir_ + "/handoff.bin";
    Result r = run({"--config-dir", etc, "--rls", out, "--mu-info", "checks", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rls hand-off of 32 bytes written to " + out), std::string::npos) << r.err;
    std::string decrypt = "openssl enc -d -aes-256-cbc -K " + key + " -iv 00000000000000000000000000000000 -in " +
                          quote(out) + " -out " + quote(dir_ + "/decrypted");
    ASSERT_EQ(std::system(decrypt.c_str()), 0);
    std::ifstream in(dir_ + "/decrypted", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), list);
}

TEST_F(TarvikLoader, HoldKeepsTheEngineUp) {
    auto start = std::chrono::steady_clock::now();
    Result r = run({"--hold", "1", "checks", k_samples + "/01-plain.eml"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(seconds, 1.0);
    EXPECT_EQ(run({"--hold", "x", "checks", k_samples + "/01-plain.eml"}).status, 2);
}

}  // namespace
