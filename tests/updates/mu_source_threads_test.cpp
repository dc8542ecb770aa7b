// A listener removed by another thread while the loader's thread is inside a file: nothing
// after the removal but one end with failed 1, and the other listener unaffected.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updates/hs_loader.h"
#include "updates/mu_source.h"

namespace {

// Removes one of two listeners while a second thread feeds both of them pieces of a file, and
// judges the outcome by the order of entries in a shared journal. The callbacks append to that
// journal under its mutex. Two atomics steer the threads: g_began tells the main thread that both
// listeners have started, and g_removed lets the loader thread leave its loop and finish the file.
struct Journal {
    std::mutex mu;
    std::vector<std::string> events;
    void add(const std::string &e) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(e);
    }
};
Journal g_journal;
std::atomic<int> g_began{0};
std::atomic<bool> g_removed{false};

std::string who(void *user) {
    return static_cast<const char *>(user);
}
int j_begin(void *user, int, char *, size_t, void **) {
    g_journal.add(who(user) + " begin");
    g_began.fetch_add(1);
    return 0;
}
int j_entry(void *user, int, const char *, size_t, int, char *, size_t, void *) {
    g_journal.add(who(user) + " entry");
    return 0;
}
int j_receive(void *user, const char *, int, const char *, size_t, char *, size_t) {
    g_journal.add(who(user) + " receive");
    return 0;
}
int j_end(void *user, int, int failed, int, char *, size_t, void *) {
    g_journal.add(who(user) + " end " + std::to_string(failed));
    return 0;
}
const mu_listener_ops kOps{j_receive, j_begin, j_entry, j_end};
// The user pointers double as the listeners' names: who() turns them back into text, so a journal
// entry reads "gone begin" or "stays entry".
char kGone[] = "gone", kStays[] = "stays";

TEST(MuSourceThreads, RemovalDuringAFileEndsItForThatListenerOnly) {
    for (int round = 0; round < 50; ++round) {
        g_journal.events.clear();
        g_began = 0;
        g_removed = false;
        mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
        mu_listener_handle gone{}, stays{};
        ASSERT_EQ(mu_add_listener("signatures", &kOps, kGone, &gone), 0);
        ASSERT_EQ(mu_add_listener("signatures", &kOps, kStays, &stays), 0);
        mu_registry_snapshot(hs_loader_get());
        mu_source *source = mu_source_find("signatures");

        std::thread loader([&] {
            // The loader's pass holds the registry lock for reading, as removal does.
            vq_rwmutex_rdlock(&hs_loader_get()->registry_lock);
            mu_file f;
            EXPECT_EQ(mu_file_begin(&f, source, 0, 0, nullptr, 0), 0);
            // Pieces keep coming until the removal is done, then a few more.
            while (!g_removed.load()) {
                EXPECT_EQ(mu_file_entry(&f, "piece", 5, nullptr, 0), 0);
                std::this_thread::yield();
            }
            for (int i = 0; i < 100; ++i) EXPECT_EQ(mu_file_entry(&f, "piece", 5, nullptr, 0), 0);
            EXPECT_EQ(mu_file_receive(&f, nullptr, 0), 0);
            EXPECT_EQ(mu_file_end(&f, 0, nullptr, 0), 0);
            vq_rwmutex_unlock(&hs_loader_get()->registry_lock);
        });
        while (g_began.load() < 2) std::this_thread::yield();
        // The delay grows with the round, from no yield in round 0 to 2450 in round 49, which
        // moves the removal along the stream of pieces.
        for (int i = 0; i < round * 50; ++i) std::this_thread::yield();
        EXPECT_EQ(mu_remove_listener(gone), 0);
        // The mark goes in before the flag is set, so the loader's hundred further pieces, its
        // receive and its end are journaled behind it.
        g_journal.add("removed");
        g_removed = true;
        loader.join();

        std::vector<std::string> after;
        bool seen = false;
        // The loader has been joined, so the events can be read without the mutex.
        for (const std::string &e : g_journal.events) {
            if (e == "removed") seen = true;
            else if (seen && e.rfind("gone", 0) == 0) after.push_back(e);
        }
        EXPECT_EQ(after, std::vector<std::string>{"gone end 1"}) << round;
        EXPECT_EQ(g_journal.events.back(), "stays end 0");
        EXPECT_EQ(mu_remove_listener(stays), 0);
        // The handle was already removed above, so a second removal reports 1.
        EXPECT_EQ(mu_remove_listener(gone), 1);
        mu_registry_teardown(hs_loader_get());
    }
}

}  // namespace
