// Configuration pins: nesting, refresh and hold, the message score, the reference each pin holds,
// pins of an earlier engine epoch, the release at thread exit, the log core's hook, and pinned
// threads running beside a committer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Reads how many borrows a generation has outstanding. The start value -1 keeps a failed read from
// passing as a count of 0.
int32_t references(const cfg_table_t *t) {
    int32_t n = -1;
    EXPECT_EQ(vq_sem_getvalue(t->references, &n), 0);
    return n;
}

// Borrows and returns at once, so the lookup leaves the reference counts unchanged. The pointer it
// gives carries no reference and serves to compare identities and read counts.
cfg_table_t *current_generation() {
    cfg_table_t *t = nullptr;
    if (cfg_table_borrow(&t) != 0) return nullptr;
    cfg_table_return(t);
    return t;
}

// One "User Cfg" commit, which publishes a new generation.
void commit_port(const char *port) {
    // The item stays the caller's through cfe_apply_user, so it is freed here after the commit.
    cfg_item_t *item = cfg_item_new("micro-update port", port);
    ASSERT_NE(item, nullptr);
    cfg_item_t *items[] = {item};
    EXPECT_EQ(cfe_apply_user(items, 1), CFE_OK);
    cfg_item_free(item);
}

// Gives each test a running engine with defaults loaded and a main thread without a pin. Pins are
// kept per thread, so one left behind would carry over into the next test on this thread.
class ConfigPins : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
        ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    }
    void TearDown() override {
        while (cfg_current()) cfg_pin_leave();
        // One more leave after the loop, because a pin taken without any generation also makes
        // cfg_current() null and would end the loop while still in place. With no pin, leaving
        // does nothing.
        cfg_pin_leave();
        cfe_shutdown();
        // The hooks installed by the log tests would otherwise still run after their engine is
        // gone.
        host_log_set_hooks(nullptr);
        TARVIK_BOOT_LOGCB_WCODE(nullptr);
    }
};

// A pin takes one reference however deep it is nested, and its table moves on an explicit refresh,
// not on a commit. The sequence checks the count after each step, so both a doubled borrow and an
// early return would show.
TEST_F(ConfigPins, NestedEntersKeepTheFirstGeneration) {
    cfg_table_t *first = current_generation();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(references(first), 0);
    cfg_pin_enter();
    EXPECT_EQ(cfg_current(), first);
    EXPECT_EQ(references(first), 1);
    cfg_pin_enter();  // nesting borrows nothing more
    EXPECT_EQ(references(first), 1);
    commit_port("81");
    cfg_table_t *second = current_generation();
    ASSERT_NE(second, first);
    cfg_pin_leave();
    EXPECT_EQ(cfg_current(), first);  // depth 1, same generation, commit not seen
    EXPECT_EQ(references(first), 1);
    // Moves the pin to the second generation and keeps depth 1, so the single leave below ends it.
    cfg_pin_refresh();
    EXPECT_EQ(cfg_current(), second);
    EXPECT_EQ(references(second), 1);
    cfg_pin_leave();
    EXPECT_EQ(cfg_current(), nullptr);
    EXPECT_EQ(references(second), 0);
    // A new outermost enter sees the newest generation.
    commit_port("82");
    cfg_pin_enter();
    EXPECT_EQ(cfg_current(), current_generation());
    // Two commits after the default load in SetUp bring the id to 3.
    EXPECT_EQ(cfg_current()->cfgid, 3u);
    cfg_pin_leave();
}

// Leave, refresh and the lookups must each cope with a thread that holds no pin, and none of them
// may create one.
TEST_F(ConfigPins, NothingWithoutAPin) {
    cfg_table_t *t = current_generation();
    cfg_pin_leave();
    EXPECT_EQ(cfg_current(), nullptr);
    cfg_pin_refresh();  // borrows nothing
    EXPECT_EQ(cfg_current(), nullptr);
    EXPECT_EQ(references(t), 0);
    EXPECT_EQ(cfg_current_log_levels(), nullptr);
    // A new thread starts without a pin, so the score lookup answers false and leaves 1234 in out.
    std::thread([] {
        int out = 1234;
        EXPECT_FALSE(cfg_pin_score(&out));
        EXPECT_EQ(out, 1234);
        EXPECT_FALSE(cfg_pin_score(nullptr));
    }).join();
}

// The hold gives depth 1 and the enter depth 2, yet the old generation drops to 0 references after
// one refresh, because the two levels share one borrow. Score and depth belong to the pin, not to
// the table, and so outlive the change.
TEST_F(ConfigPins, RefreshKeepsDepthAndScore) {
    cfg_pin_t *pin = cfg_pin_hold();
    ASSERT_NE(pin, nullptr);
    pin->score = 42;
    cfg_pin_enter();
    cfg_table_t *old = cfg_current();
    commit_port("83");
    cfg_pin_refresh();
    EXPECT_NE(cfg_current(), old);
    EXPECT_EQ(references(old), 0);
    EXPECT_EQ(pin->depth, 2u);
    int score = 0;
    EXPECT_TRUE(cfg_pin_score(&score));
    EXPECT_EQ(score, 42);
    cfg_pin_leave();
    EXPECT_EQ(pin->depth, 1u);
    cfg_pin_leave();
    // The last leave ends the pin, and the score goes with it.
    EXPECT_FALSE(cfg_pin_score(&score));
}

TEST_F(ConfigPins, HoldRefreshesInsteadOfNesting) {
    cfg_pin_t *pin = cfg_pin_hold();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->depth, 1u);
    EXPECT_EQ(pin->score, 0);
    EXPECT_EQ(pin->table, current_generation());
    pin->score = 77;
    // Holding again at depth 1 moves the pin to the newest generation without adding a level, so a
    // thread can hold once per message and never leave in between.
    for (int message = 0; message < 5; ++message) {
        commit_port(std::to_string(1000 + message).c_str());
        cfg_pin_t *again = cfg_pin_hold();
        EXPECT_EQ(again, pin);
        EXPECT_EQ(pin->depth, 1u);
        EXPECT_EQ(cfg_current(), current_generation());
        EXPECT_EQ(references(cfg_current()), 1);
    }
    int score = 0;
    EXPECT_TRUE(cfg_pin_score(&score));  // the msgscore checks still find the score
    EXPECT_EQ(score, 77);

    // Inside an outer call the pin is neither nested nor moved.
    cfg_pin_enter();
    cfg_table_t *held = cfg_current();
    commit_port("2000");
    // At depth 2 an outer caller may still be using the table, so this hold returns the pin
    // unchanged. Seven holds and one enter are therefore undone by two leaves.
    EXPECT_EQ(cfg_pin_hold(), pin);
    EXPECT_EQ(pin->depth, 2u);
    EXPECT_EQ(cfg_current(), held);
    cfg_pin_leave();
    cfg_pin_leave();
    EXPECT_EQ(cfg_current(), nullptr);
}

// A pin may exist without a table: the score lookup then succeeds with 0 while cfg_current() is
// null. Code that holds a pin must still check the table.
TEST_F(ConfigPins, PinWithoutAnyGeneration) {
    cfe_shutdown();
    cfg_pin_enter();
    EXPECT_EQ(cfg_current(), nullptr);
    int score = -1;
    EXPECT_TRUE(cfg_pin_score(&score));
    EXPECT_EQ(score, 0);
    cfg_pin_refresh();
    EXPECT_EQ(cfg_current(), nullptr);
    cfg_pin_leave();
    EXPECT_FALSE(cfg_pin_score(&score));
    // Started again so that the shutdown in TearDown has a running engine.
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
}

// A shutdown or restart frees the generations, so a pin taken before it must be forgotten and not
// returned. Each block leaves an old pin behind and then calls a different entry point; a count on
// the fresh generation that is off by one would reveal a return to the wrong table.
TEST_F(ConfigPins, PinsOfAnEarlierEpochAreDropped) {
    cfg_pin_enter();
    cfg_pin_enter();
    ASSERT_NE(cfg_current(), nullptr);
    cfe_shutdown();
    EXPECT_EQ(cfg_current(), nullptr);  // the freed generation is never handed out
    int score = 0;
    EXPECT_FALSE(cfg_pin_score(&score));

    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    // cfe_init alone already publishes a generation; the defaults need not be loaded for this.
    cfg_table_t *fresh = current_generation();
    cfg_pin_leave();  // no pin left to leave
    EXPECT_EQ(references(fresh), 0);

    // Each entry point drops an old pin without returning its generation.
    cfg_pin_enter();
    EXPECT_EQ(cfg_current(), fresh);
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);  // restart: a new epoch
    fresh = current_generation();
    cfg_pin_enter();  // a new pin at depth 1, not a nested old one
    EXPECT_EQ(cfg_current(), fresh);
    EXPECT_EQ(references(fresh), 1);
    cfg_pin_leave();
    EXPECT_EQ(cfg_current(), nullptr);
    EXPECT_EQ(references(fresh), 0);

    cfg_pin_enter();
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    fresh = current_generation();
    // Refresh drops the old pin but does not take a new one, whereas enter and hold start again at
    // depth 1.
    cfg_pin_refresh();
    EXPECT_EQ(cfg_current(), nullptr);
    EXPECT_EQ(references(fresh), 0);

    cfg_pin_t *pin = cfg_pin_hold();
    ASSERT_NE(pin, nullptr);
    pin->score = 5;
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    fresh = current_generation();
    cfg_pin_t *next = cfg_pin_hold();
    ASSERT_NE(next, nullptr);
    // The score 5 belonged to the dropped pin, so the new one starts at 0, unlike a refresh within
    // one epoch, which keeps it.
    EXPECT_EQ(next->score, 0);
    EXPECT_EQ(next->depth, 1u);
    EXPECT_EQ(next->table, fresh);
    cfg_pin_leave();

    cfg_pin_enter();
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    EXPECT_EQ(cfg_current_log_levels(), nullptr);
}

TEST_F(ConfigPins, ThreadExitReturnsTheGeneration) {
    cfg_table_t *t = current_generation();
    // Three enters without a leave: the thread's exit must give back their one shared reference.
    // The join makes sure the exit has finished before the count is read.
    std::thread([] {
        cfg_pin_enter();
        cfg_pin_enter();
        cfg_pin_enter();
    }).join();
    EXPECT_EQ(references(t), 0);
    std::thread([] { cfg_pin_hold()->score = 3; }).join();
    EXPECT_EQ(references(t), 0);
}

TEST_F(ConfigPins, ThreadExitAfterShutdownTouchesNothing) {
    // Step 1 says that the worker has its pin and step 2 lets it exit. This forces the order under
    // test: pin in the old epoch, restart, then thread exit in the new one.
    std::atomic<int> step{0};
    std::thread worker([&] {
        cfg_pin_enter();
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    cfe_shutdown();  // frees the worker's generation
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    cfg_table_t *fresh = current_generation();
    step = 2;
    worker.join();  // its pin is of the old epoch
    EXPECT_EQ(references(fresh), 0);
}

// The hook hands the log core the pinned generation's levels, or null without a pin. The same
// debug code 2001 is therefore let through before the enter and filtered after it, where the
// threshold is HOST_LOG_INFO.
TEST_F(ConfigPins, LogHookFollowsThePin) {
    // Static because the log core is given the address of the table, which must outlive the call.
    static const host_log_hooks hooks{.cfg_current = cfg_current_log_levels, .stats_log_ring_add = ring_add};
    host_log_set_hooks(&hooks);
    TARVIK_BOOT_LOGCB_WCODE(log_callback);
    clear_logs();
    log_message(HOST_LOG_DEBUG, "CORE", 2001, "unpinned debug");
    log_message(HOST_LOG_WARNING, "CORE", 9001, "unpinned warning");
    cfg_pin_enter();
    ASSERT_EQ(cfg_current_log_levels(), &cfg_current()->log_levels);
    EXPECT_EQ(cfg_current_log_levels()->forward_threshold, HOST_LOG_INFO);
    log_message(HOST_LOG_DEBUG, "CORE", 2001, "pinned debug");
    log_message(HOST_LOG_INFO, "CORE", 9002, "pinned info");
    log_message(HOST_LOG_WARNING, "CORE", 9003, "pinned warning");
    cfg_pin_leave();
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "unpinned debug"));
    EXPECT_FALSE(logged(HOST_LOG_DEBUG, 2001, "pinned debug"));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 9002, "pinned info"));
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 9003, "pinned warning"));
    // Only the pinned thread keeps warnings in the ring.
    std::lock_guard<std::mutex> lock(log_records().mu);
    // Both warnings were logged, but the one written while pinned is the sole entry in the ring.
    ASSERT_EQ(log_records().ring.size(), 1u);
    EXPECT_NE(log_records().ring[0].find("pinned warning"), std::string::npos);
}

// Odd readers hold and refresh like message threads, even ones nest two enters, while the main
// thread publishes 40 generations. The counts and pointers must stay right whatever the
// interleaving.
TEST_F(ConfigPins, PinnedThreadsBesideACommitter) {
    static const host_log_hooks hooks{.cfg_current = cfg_current_log_levels};
    host_log_set_hooks(&hooks);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // r is captured by value, since the loop goes on changing it while the thread runs.
        readers.emplace_back([&, r] {
            uint32_t last = 0;
            while (!stop.load()) {
                if (r % 2) {
                    cfg_pin_t *pin = cfg_pin_hold();
                    ASSERT_NE(pin, nullptr);
                    ASSERT_NE(pin->table, nullptr);
                    EXPECT_GE(pin->table->cfgid, last);  // a refresh never goes back
                    last = pin->table->cfgid;
                    pin->score = static_cast<int32_t>(last);
                } else {
                    cfg_pin_enter();
                    cfg_pin_enter();
                    const cfg_table_t *t = cfg_current();
                    ASSERT_NE(t, nullptr);
                    // The log call asks the hook for the pinned levels, so it reads the generation
                    // while commits are replacing it.
                    log_message(HOST_LOG_DEBUG, "CORE", 2001, "filtered by the pinned generation");
                    cfg_pin_leave();
                    // Commits may have come between the two enters and this point, but the outer
                    // pin still keeps the same table.
                    EXPECT_EQ(cfg_current(), t);
                    cfg_pin_leave();
                }
            }
        });
    }
    for (int i = 0; i < 40; ++i) commit_port(std::to_string(2000 + i).c_str());
    stop = true;
    for (std::thread &t : readers) t.join();
    // The odd readers never leave their pin, so a count of 0 depends on the release at thread exit
    // and on all threads having been joined first.
    EXPECT_EQ(references(current_generation()), 0);
}

}  // namespace
