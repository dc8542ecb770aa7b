#pragma once
// The fixture of the updates tests through the program: a stand-in update service for the test
// program, a configuration directory with the test's keys, one cache directory across the runs
// of a test (as a host keeps it between restarts), tarvik-pack for the served and local files.

#include <sys/stat.h>

#include "tests/net/stand_in.h"
#include "tests/tools/tarvik_runner.h"

namespace tarvik_test {

inline const std::string k_session = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";
inline const std::string k_data_file = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
inline const std::string k_file_key = "5c4b3a2918f7e6d5c4b3a29180f1e2d3c4b5a69788796a5b4c3d2e1f00112233";
inline const std::string k_pack = std::string(TARVIK_TOOLS_DIR) + "/tarvik-pack";
inline const std::string k_plain = k_samples + "/01-plain.eml";

class TarvikUpdates : public stand_in::SuiteServer<Tarvik> {
  protected:
    void SetUp() override {
        Tarvik::SetUp();
        if (!available_) GTEST_SKIP() << stand_in::skip_text();
        etc_ = dir_ + "/etc";
        cache_ = dir_ + "/cache";
        ASSERT_EQ(std::system(("mkdir -p " + quote(etc_) + " " + quote(cache_ + "/micro_updates") + " " +
                               quote(dir_ + "/var") + " " + quote(dir_ + "/packed"))
                                  .c_str()),
                  0);
        write("etc/tarvik.keys", "session = " + k_session + "\ndata file = " + k_data_file + "\n");
        const std::string cert =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj '/CN=Velquin Root' -keyout /dev/null -out " +
            quote(etc_ + "/vq_cert.pem") + " 2>/dev/null";
        ASSERT_EQ(std::system(cert.c_str()), 0);
    }
    // network: "enable micro-updates"; before_init: the sources are brought up to date from the
    // network within init, else by the loader thread's first pass after it.
    void configure(bool network, bool before_init = true) {
        write("etc/tarvik.cfg",
              std::string("enable read-only = no\nenable micro-updates = ") + (network ? "yes" : "no") +
                  "\ndownload micro-updates before init = " + (before_init ? "yes" : "no") +
                  "\nenable ssl = no\nenable quickstart = no\n"
                  "enable complete cache = no\nreport statistics = no\nenable ip statistics = no\n"
                  "enable fingerprint tracking = no\nuse envelope for ip information = yes\n"
                  "micro-update hostname = 127.0.0.1\nservice hostname = 127.0.0.1\nmicro-update port = " +
                  std::to_string(server_->plain) +
                  "\nmicro-update timeout = 10\nupdate session credentials = joe:pw\n"
                  "micro-update cache path = " +
                  cache_ + "\n");
    }
    // tarvik-pack's data file and checksum file of the entry lines, under the test's file key.
    std::pair<std::string, std::string> pack(uint32_t serial, const std::string &lines) {
        const std::string in = write("packed/" + std::to_string(serial) + ".txt", lines);
        const std::string cmd = k_pack + " signatures " + quote(dir_ + "/packed") + " " +
                                std::to_string(serial) + " " + quote(in) + " " + k_file_key;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::string base = dir_ + "/packed/" + std::to_string(serial);
        return {stand_in::slurp(base + ".hs2.z.aes"), stand_in::slurp(base + ".cksum.txt")};
    }
    // Serves a complete set (incremental false) or an incremental of the serial.
    void serve(bool incremental, uint32_t serial, const std::string &lines, bool good_checksum = true) {
        auto [file, checksum] = pack(serial, lines);
        if (!good_checksum) checksum[0] = checksum[0] == 'a' ? 'b' : 'a';
        const std::string dir = "hs1/sp_sender_rep.4/";
        const std::string s = std::to_string(serial), k = std::to_string(serial / 1000);
        server_->place(dir + (incremental ? "incremental/" + k + "/" : "complete/") + s + ".hs2.z.aes", file);
        server_->place(dir + (incremental ? "incremental/cksum/" + k + "/" : "complete/cksum/") + s + ".txt",
                       checksum);
    }
    // The score the program gives the plain sample from the client address.
    int score() {
        last_ = run(score_args());
        EXPECT_EQ(last_.status, 0) << last_.err;
        return score_in(last_.out);
    }
    // The same once the program has logged text: incrementals come in at the loader thread's
    // first pass, after init, and the message waits for what the pass logs it brought in.
    int score_once_logged(const std::string &text) {
        last_ = run_once_logged(score_args(0, {}), {k_plain}, text);
        EXPECT_EQ(last_.status, 0) << last_.err;
        return score_in(last_.out);
    }
    // The program's arguments for that; hold keeps the engine up that many seconds after it.
    std::vector<std::string> score_args(unsigned hold = 0,
                                        const std::vector<std::string> &messages = {k_plain}) const {
        std::vector<std::string> args{"--config-dir", etc_, "--state-dir", dir_ + "/var",
                                      "--log-level",  "6",  "--mu-info"};
        if (hold) args.insert(args.end(), {"--hold", std::to_string(hold)});
        args.insert(args.end(), {"score", "--start-checks", "--client", "10.1.2.3"});
        args.insert(args.end(), messages.begin(), messages.end());
        return args;
    }
    // The score of the program's output; -1 without one.
    static int score_in(const std::string &out) {
        size_t at = out.find("  score ");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 8));
    }
    std::string etc_, cache_;
    Result last_;
};

}  // namespace tarvik_test
