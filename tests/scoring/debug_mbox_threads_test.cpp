// Scoring threads writing to the debug mailbox at once: every message lands whole and apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scoring/debug_mbox.h"

namespace {

// Lets four threads write 25 messages each through one DebugMbox, then splits the file at its
// separator lines and counts the bodies. Every message names its thread and index, so each body
// must occur exactly once and a mixed or torn one matches nothing. The threads are joined before
// the file is read.
TEST(DebugMboxThreads, ConcurrentMessagesNeverInterleave) {
    char tmpl[] = "/tmp/debug_mbox_threads_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string box = dir + "/box";
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    // Each message is written in many small ranges, so an unlocked writer would interleave.
    auto message = [](int t, int i) {
        std::string m = "Subject: t" + std::to_string(t) + " m" + std::to_string(i) + "\n\n";
        for (int line = 0; line < 20; ++line)
            m += "line " + std::to_string(line) + " of " + std::to_string(t) + "\n";
        return m;
    };
    std::vector<std::thread> threads;
    std::vector<int> written(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t. Each thread
        // adds only to its own element of written, so the counters need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string m = message(t, i);
                std::vector<vq_string> ranges;
                // Cuts the message into ranges of 7 bytes; the last one is shorter when the length
                // is not a multiple of 7.
                for (size_t off = 0; off < m.size(); off += 7)
                    ranges.push_back({m.data() + off, std::min<size_t>(7, m.size() - off)});
                written[t] += mbox.write(ranges.data(), ranges.size());
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(written[t], kPerThread);

    std::ifstream in(box, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    std::map<std::string, int> seen;
    const std::string sep = "From tarvik-debug@localhost ";
    size_t pos = 0;
    while ((pos = text.find(sep, pos)) != std::string::npos) {
        size_t start = text.find('\n', pos) + 1;
        // The search includes the line break before the separator, so the blank line that closes a
        // message can be kept with its body.
        size_t next = text.find("\n" + sep, start);
        std::string body =
            text.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start);
        ++seen[body];
        pos = start;
    }
    // 4 threads times 25 messages give 100 different bodies. This is checked before the lookups
    // below, because looking up a missing body in the map would add it.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    // A message already ends with a line break, so the only addition in the file is the blank
    // line, the extra "\n" here.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[message(t, i) + "\n"], 1) << t << " " << i;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
