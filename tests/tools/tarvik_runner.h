#pragma once
// Running the tarvik program from a test: each test gets a temporary directory of its own, the
// program's output and status come back whole. Helpers for messages the test library scores.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvik_test {

inline const std::string k_tool = std::string(TARVIK_TOOLS_DIR) + "/tarvik";
inline const std::string k_samples = std::string(TARVIK_SOURCE_DIR) + "/samples";
// The library with the test hooks of tests/tools/hooks: levels and failures staged by environment.
inline const std::string k_test_library = TARVIK_TEST_LIBRARY_PATH;
inline const std::string k_levels = "TARVIK_TEST_IPV4_LEVELS=192.0.2.0";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class Tarvik : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + quote(dir_);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // env: NAME=VALUE settings for this run only.
    Result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        return finish(launch(args, env));
    }
    // run in two halves: the program starts, its log growing in stderr_path() as it writes it;
    // finish reads its output to the end and waits for it.
    FILE *launch(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        std::string cmd;
        for (const std::string &e : env) cmd += quote(e) + " ";
        if (!env.empty()) cmd = "env " + cmd;
        cmd += k_tool;
        for (const std::string &a : args) cmd += " " + quote(a);
        cmd += " 2>" + quote(stderr_path());
        unlink(stderr_path().c_str());  // nobody watching this run's log reads the last run's
        return popen(cmd.c_str(), "r");
    }
    std::string stderr_path() const { return dir_ + "/stderr"; }
    Result finish(FILE *p) {
        Result r;
        if (!p) return r;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::ifstream e(stderr_path());
        r.err.assign(std::istreambuf_iterator<char>(e), {});
        return r;
    }
    // run, with the message files handed over through named pipes (given last, in order) only
    // once the program's log shows text, or two minutes passed. The program opens them after its
    // start-up: what its threads log after init, however long they take on a loaded machine,
    // comes before any of them is scored.
    Result run_once_logged(std::vector<std::string> args, const std::vector<std::string> &messages,
                           const std::string &text, const std::vector<std::string> &env = {}) {
        std::vector<std::string> pipes;
        for (size_t i = 0; i < messages.size(); ++i) {
            pipes.push_back(dir_ + "/pipe-" + std::to_string(i) + ".eml");
            unlink(pipes.back().c_str());
            EXPECT_EQ(mkfifo(pipes.back().c_str(), 0600), 0);
            args.push_back(pipes.back());
        }
        FILE *program = launch(args, env);
        EXPECT_NE(program, nullptr);
        auto has_text = [&] {
            std::ifstream e(stderr_path());
            return std::string(std::istreambuf_iterator<char>(e), {}).find(text) != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool logged = false;
        while (!(logged = has_text()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Written also when the text never came, so that the program goes on and its log shows
        // why. Opening for writing fails until the program has the pipe open for reading.
        for (size_t i = 0; program && i < pipes.size(); ++i) {
            int fd = -1;
            const auto opened = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while ((fd = open(pipes[i].c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
                   std::chrono::steady_clock::now() < opened)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fd < 0) break;
            fcntl(fd, F_SETFL, 0);  // a message larger than the pipe waits for the reader
            std::ifstream in(messages[i], std::ios::binary);
            const std::string message(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
            close(fd);
        }
        Result r = finish(program);
        EXPECT_TRUE(logged) << text << "\n" << r.err;
        return r;
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

inline size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline std::string without_timestamp(std::string text) {
    for (size_t at = text.find(" ts="); at != std::string::npos; at = text.find(" ts=", at + 1)) {
        size_t end = text.find_first_of(" \n", at + 1);
        text.erase(at + 4, end - at - 4);
    }
    return text;
}

// One message per level, relayed by 192.0.2.N: the test library scores it N.
inline std::string relayed(int n) {
    return "Received: from relay.example.org ([192.0.2." + std::to_string(n) +
           "]) by mx.example.net; Tue, 3 Jun 2025 09:15:00 +0000\nSubject: level " + std::to_string(n) +
           "\n\nbody " + std::to_string(n) + "\n";
}

inline std::string relayed_mbox(int count) {
    std::string box;
    for (int n = 0; n < count; ++n) box += "From relay@example.org Tue Jun  3 09:15:00 2025\n" + relayed(n);
    return box;
}

}  // namespace tarvik_test
