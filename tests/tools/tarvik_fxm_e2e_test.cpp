// The outbreak filter end to end through the program: a link's whiplash signature, scored below
// the threshold, turns bad through an incremental "signatures" file that the loader downloads
// from the stand-in update service while the engine is held up; the message gets its new
// verdict once, every other one is handed back once.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/net/stand_in.h"
#include "tests/tools/tarvik_runner.h"

using namespace tarvik_test;

namespace {

const std::string k_pack = std::string(TARVIK_TOOLS_DIR) + "/tarvik-pack";
constexpr const char *kType = "sp_sender_rep.4";

class TarvikFxm : public Tarvik {
  protected:
    void SetUp() override {
        Tarvik::SetUp();
        if (!server_.start()) GTEST_SKIP() << stand_in::skip_text();
        etc_ = dir_ + "/etc";
        ASSERT_EQ(mkdir(etc_.c_str(), 0700), 0);
        write("etc/tarvik.cfg",
              "enable read-only = no\nenable micro-updates = yes\nenable ssl = no\nenable quickstart = no\n"
              "enable complete cache = no\nreport statistics = no\nenable ip statistics = no\n"
              "enable fingerprint tracking = no\ntarvik max log level = debug:debug\nmicro-update hostname = 127.0.0.1\nmicro-update port = " +
                  std::to_string(server_.plain) +
                  "\nservice hostname = 127.0.0.1\nupdate session credentials = joe:pw\npico-update interval seconds = 2\n"
                  "fx stall time limit = 0\nmicro-update cache path = " + dir_ +
                  "/cache\nvar directory = " + dir_ + "/var\n");
        // The engine's start needs a local certificate file; plain http needs nothing of it.
        std::string cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj '/CN=Velquin Root' -keyout /dev/null -out " + quote(etc_ + "/vq_cert.pem") +
                           " 2>/dev/null";
        ASSERT_EQ(std::system(cert.c_str()), 0);
        ASSERT_EQ(mkdir((dir_ + "/cache").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/var").c_str(), 0700), 0);
    }
    void TearDown() override {
        server_.stop();
        Tarvik::TearDown();
    }
    // A "signatures" file of the serial on the stand-in, complete (kind 0) or incremental.
    void publish(int kind, unsigned serial, const std::string &entries) {
        const std::string in = write("entries.txt", entries);
        const std::string out = dir_ + "/packed";
        mkdir(out.c_str(), 0700);
        ASSERT_EQ(std::system((k_pack + " signatures " + quote(out) + " " + std::to_string(serial) + " " + quote(in) +
                               " >/dev/null")
                                  .c_str()),
                  0);
        const std::string s = std::to_string(serial), k = std::to_string(serial / 1000);
        const std::string base = std::string("hs1/") + kType + "/";
        server_.place(base + (kind ? "incremental/" + k + "/" : "complete/") + s + ".hs2.z.aes",
                      stand_in::slurp(out + "/" + s + ".hs2.z.aes"));
        server_.place(base + (kind ? "incremental/cksum/" + k + "/" : "complete/cksum/") + s + ".txt",
                      stand_in::slurp(out + "/" + s + ".cksum.txt"));
    }
    void serials(unsigned major, unsigned minor) {
        server_.place("hs1/srl_meta.txt", std::string(kType) + " " + std::to_string(major) + " " +
                                              std::to_string(minor) + "\n");
    }
    stand_in::Server server_;
    std::string etc_;
};

std::string size_of(const std::string &sample) {
    struct stat st {};
    stat((k_samples + "/" + sample).c_str(), &st);
    return std::to_string(st.st_size);
}

// The key of the link's whiplash signature, from its header (a=KEY:8).
std::string whiplash_key(const std::string &out) {
    size_t end = out.find(":8 ");
    if (end == std::string::npos) end = out.find(":8\n");
    if (end == std::string::npos) return "";
    size_t begin = out.rfind("a=", end);
    return begin == std::string::npos ? "" : out.substr(begin + 2, end - begin - 2);
}

TEST_F(TarvikFxm, AnIncrementalUpdateReverdictsTheRememberedMessage) {
    // 1. The key, from the link's header.
    Result first = run({"score", k_samples + "/03-html-links.eml"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string key = whiplash_key(first.out);
    ASSERT_FALSE(key.empty()) << first.out;
    publish(0, 100, "s=QUJDRA&e=10&scr=1\n");
    serials(100, 100);

    std::string cmd = k_tool + " --config-dir " + quote(etc_) + " --log-level 7 --hold 30 --fxm score --threshold 50 " +
                      "--start-checks " + quote(k_samples) + " 2>" + quote(dir_ + "/stderr");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The program's output comes at its end: the worker's lines tell when it has taken every
    // sample, before the update is published.
    const std::string err_path = dir_ + "/stderr";
    for (int i = 0; i < 200 && count(stand_in::slurp(err_path), "adding message with") < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count(stand_in::slurp(err_path), "adding message with"), 5u);
    // 2. The incremental that raises the key to 90.
    publish(1, 101, "s=" + key + "&e=8&scr=90\n");
    serials(100, 101);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    std::string err = stand_in::slurp(err_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    // 3. The new verdict, once.
    EXPECT_EQ(count(out, "fxm reverdict 90 "), 1u) << out << err;
    size_t at = out.find("fxm reverdict 90 ");
    if (at != std::string::npos) {
        std::string header = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(header.find(" sm=0 "), std::string::npos) << header;
        EXPECT_NE(header.find("p=" + key + ":8"), std::string::npos) << header;
        EXPECT_NE(header.find("(" + size_of("03-html-links.eml") + " bytes)"), std::string::npos) << header;
    }
    // 4. The four other samples, each handed back once.
    EXPECT_EQ(count(out, "fxm release ("), 4u) << out;
    for (const char *name : {"01-plain.eml", "02-attachment.eml", "04-encoded-subject.eml", "05-envelope.eml"})
        EXPECT_EQ(count(out, "fxm release (" + size_of(name) + " bytes)"), 1u) << name << out;
}

}  // namespace
