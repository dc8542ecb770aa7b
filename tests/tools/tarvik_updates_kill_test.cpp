// A kill during a download, through the program. A held score --start-checks run scores with the
// complete set on disk while its loader thread downloads a newer set from the rate-limited
// stand-in, and is killed (SIGKILL) with the download cut short. The next run scores with the old
// set again, while its loader resumes the partial file, and is killed in turn; the last run
// resumes once more, and the new set scores.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/tools/tarvik_updates_support.h"

using namespace tarvik_test;

namespace {

class TarvikUpdateKills : public TarvikUpdates {
  protected:
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        TarvikUpdates::TearDown();
    }
    // Starts the program with args, its output and log going to files of the test directory.
    void start(const std::vector<std::string> &args) {
        out_ = dir_ + "/child.out";
        err_ = dir_ + "/child.err";
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            std::vector<char *> argv{const_cast<char *>(k_tool.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            if (!freopen(out_.c_str(), "w", stdout) || !freopen(err_.c_str(), "w", stderr)) _exit(127);
            execv(k_tool.c_str(), argv.data());
            _exit(127);
        }
    }
    // Polls until done() holds; false when the child ended first or two minutes passed.
    template <typename Done>
    bool await(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Polls until done() holds, for up to ten seconds.
    template <typename Done>
    static bool await_server(Done done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void kill_child() {
        ASSERT_EQ(kill(child_, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child_, &status, 0), child_);
        child_ = -1;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    std::string child_out() const { return stand_in::slurp(out_); }
    std::string child_err() const { return stand_in::slurp(err_); }
    pid_t child_ = -1;
    std::string out_, err_;
};

off_t size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Another address in place of the client's, then entries that compress poorly: tens of kilobytes
// on the wire, seconds at the stand-in's rate.
std::string new_set() {
    std::string s = "s=0A010204&e=17&scr=100\n";
    std::mt19937 random(8124);
    char line[64];
    for (unsigned i = 0; i < 12000; ++i) {
        snprintf(line, sizeof line, "s=%08X&e=17&scr=%u\n",
                 0x14000000u + (i << 12) + static_cast<unsigned>(random() & 0xFFFu),
                 1u + static_cast<unsigned>(random() % 99));
        s += line;
    }
    return s;
}

TEST_F(TarvikUpdateKills, KillDuringDownloadKeepsOldScoreAndResumes) {
    // The old complete set, from the service; it came an hour ago, so a newer set is due at once.
    configure(true);
    const int base = score();
    ASSERT_NE(base, -1) << last_.out << last_.err;
    ASSERT_NE(base, 100);
    serve(false, 8123, "s=0A010203&e=17&scr=100\n");
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 8123 0\n");
    ASSERT_EQ(score(), 100) << last_.out << last_.err;
    const std::string cached = cache_ + "/micro_updates/";
    const std::string old_file = cached + "8123.hs2.z.aes";
    ASSERT_GT(size_of(old_file), 0) << last_.err;
    const time_t hour_ago = time(nullptr) - 3600;
    const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old_file.c_str(), times, 0), 0);

    // The newer set, served slowly; the loader thread fetches it after init.
    serve(false, 8124, new_set());
    const std::string served = stand_in::slurp(dir_ + "/packed/8124.hs2.z.aes");
    ASSERT_GT(served.size(), 40000u);  // ten seconds and more
    server_->slow("hs1/sp_sender_rep.4/complete/8124.hs2.z.aes", true);
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 8124 0\n");
    configure(true, false);
    const std::string part = cached + "8124.hs2.z.aes.part";
    // A cut download's partial file holds the start of the served file.
    auto is_prefix = [&](const std::string &bytes) { return served.compare(0, bytes.size(), bytes) == 0; };

    // Killed while the download is in progress: it scored with the old set.
    start(score_args(600));
    ASSERT_TRUE(await([&] { return score_in(child_out()) != -1 && size_of(part) > 0; }))
        << child_out() << child_err();
    kill_child();
    EXPECT_EQ(score_in(child_out()), 100) << child_out() << child_err();
    const std::string first_cut = stand_in::slurp(part);
    ASSERT_GT(first_cut.size(), 0u);
    ASSERT_LT(first_cut.size(), served.size());
    EXPECT_TRUE(is_prefix(first_cut));
    EXPECT_EQ(size_of(cached + "8124.hs2.z.aes"), -1);

    // The next run scores with the old set too, and continues the partial file; killed again.
    start(score_args(600));
    ASSERT_TRUE(await([&] {
        return score_in(child_out()) != -1 && size_of(part) > static_cast<off_t>(first_cut.size());
    })) << child_out()
        << child_err();
    kill_child();
    EXPECT_EQ(score_in(child_out()), 100) << child_out() << child_err();
    EXPECT_NE(child_err().find("Resuming interrupted download for " + cached + "8124.hs2.z.aes"),
              std::string::npos)
        << child_err();
    const std::string second_cut = stand_in::slurp(part);
    ASSERT_LT(second_cut.size(), served.size());
    EXPECT_TRUE(is_prefix(second_cut));

    // Served at full speed, the last run resumes from the second cut within init, and the new
    // set, without the client's address, scores.
    server_->slow("hs1/sp_sender_rep.4/complete/8124.hs2.z.aes", false);
    configure(true);
    EXPECT_EQ(score(), base) << last_.out << last_.err;
    EXPECT_NE(last_.err.find("Resuming interrupted download for " + cached + "8124.hs2.z.aes"),
              std::string::npos)
        << last_.err;
    EXPECT_NE(last_.err.find("Successful signatures download from network (new serial 8124."),
              std::string::npos)
        << last_.err;
    EXPECT_EQ(stand_in::slurp(cached + "8124.hs2.z.aes"), served);
    EXPECT_EQ(size_of(part), -1);
    // Each resumed run asked for the rest of the file from where the one before it was cut. The
    // service logs a request once its answer is out, a cut one when it notices the client gone.
    for (size_t from : {first_cut.size(), second_cut.size()}) {
        const std::string partial = " 206 \"VQRL";  // the status, then the quoted User-Agent
        auto asked = [&] {
            for (const std::string &line : server_->scan("/hs1/sp_sender_rep.4/complete/8124.hs2.z.aes "))
                if (line.find(partial) != std::string::npos &&
                    line.find("\" \"bytes=" + std::to_string(from) + "-\" ") != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(await_server(asked)) << from << "\n" << server_->log();
    }
}

}  // namespace
