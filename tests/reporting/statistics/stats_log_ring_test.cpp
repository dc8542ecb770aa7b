// The statistics log ring: its size from the pinned configuration, overwriting, draining oldest
// first, a new size after an emptying, the size 0, and lines through the log core.
#include "reporting/statistics/stats_log_ring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cfe_engine.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Adds numbered lines to the ring, drains it into one string and compares that with the text
// expected to have survived. Each line is a fresh copy that the ring takes over, so the tests
// never free what they add, even when it is dropped. The ring reads its size from the pinned
// configuration, which is why a change of size goes through a fixture helper that renews the pin.
char *line(const std::string &text) {
    return vq_strdup(text.c_str());
}

std::string drain() {
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
    EXPECT_TRUE(stats_log_ring_drain(b));
    // Copied with its explicit length before the builder, which owns the data, is freed.
    std::string s(b->data, b->len);
    vq_strbuilder_free(b);
    return s;
}

std::string numbered(int first, int last) {
    std::string s;
    for (int i = first; i <= last; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

class LogRing : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent-tarvik", '/'), 0);
        stats_log_ring_init();
        // Also enters the first pin, so it has to follow the engine start.
        set_size("30");
    }
    void TearDown() override {
        cfg_pin_leave();
        stats_log_ring_free();
        cfe_engine_stop();
        stop_capture();
    }
    void set_size(const char *n) {
        // There is no pin yet on the call from SetUp. Leaving only a held one keeps enters and
        // leaves in balance, and entering again after the commit makes the new size visible.
        if (cfg_current()) cfg_pin_leave();
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "max stats log messages", n).result, CFE_OK);
        cfg_pin_enter();
    }
};

TEST_F(LogRing, KeepsTheLastLinesOldestFirst) {
    for (int i = 1; i <= 45; ++i) stats_log_ring_add(line("line " + std::to_string(i)));
    // 45 lines into 30 places overwrite the first 15, which leaves 16 to 45.
    EXPECT_EQ(drain(), numbered(16, 45));
    // Emptied: nothing more to drain.
    EXPECT_EQ(drain(), "");
    for (int i = 1; i <= 3; ++i) stats_log_ring_add(line("line " + std::to_string(i)));
    EXPECT_EQ(drain(), numbered(1, 3));
    // Exactly full: the oldest is the first slot.
    for (int i = 1; i <= 30; ++i) stats_log_ring_add(line("line " + std::to_string(i)));
    EXPECT_EQ(drain(), numbered(1, 30));
}

TEST_F(LogRing, SizeIsTakenWhenTheArrayIsMade) {
    set_size("5");
    for (int i = 1; i <= 3; ++i) stats_log_ring_add(line("line " + std::to_string(i)));
    // A new size waits for the next emptying.
    set_size("2");
    for (int i = 4; i <= 6; ++i) stats_log_ring_add(line("line " + std::to_string(i)));
    EXPECT_EQ(drain(), numbered(2, 6));
    for (int i = 7; i <= 9; ++i) stats_log_ring_add(line("line " + std::to_string(i)));
    EXPECT_EQ(drain(), numbered(8, 9));
}

TEST_F(LogRing, SizeZeroKeepsNothingNew) {
    set_size("4");
    stats_log_ring_add(line("line 1"));
    stats_log_ring_add(line("line 2"));
    set_size("0");
    // Dropped although two of the four places are still free: the current size is looked at on
    // each add, not only when the array is made.
    stats_log_ring_add(line("dropped"));
    // The existing array keeps its lines until it is emptied.
    EXPECT_EQ(drain(), numbered(1, 2));
    stats_log_ring_add(line("dropped"));
    EXPECT_EQ(drain(), "");
    stats_log_ring_add(nullptr);
}

TEST_F(LogRing, WithoutAPinNothingIsKept) {
    cfg_pin_leave();
    stats_log_ring_add(line("dropped"));
    // Entered again before draining, which also leaves TearDown a pin to release.
    cfg_pin_enter();
    EXPECT_EQ(drain(), "");
}

TEST_F(LogRing, WarningsThroughTheLogCore) {
    static const host_log_hooks hooks{all_levels, stats_log_ring_add, nullptr};
    host_log_set_hooks(&hooks);
    log_message(HOST_LOG_WARNING, "TEST", 1234, "first %d", 1);
    log_message(HOST_LOG_ERR, "TEST", 1235, "second");
    // Unhooked before the drain, so later messages, such as those during TearDown, no longer go
    // into the ring.
    host_log_set_hooks(nullptr);
    std::string text = drain();
    // "<seconds> <level> <facility> <text>" per line.
    size_t first = text.find(" 4 TEST first 1\n");
    size_t second = text.find(" 3 TEST second\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
}

TEST_F(LogRing, FreeLeavesAUsableRing) {
    stats_log_ring_add(line("line 1"));
    // Discards the line still held, and the next add has to set up the array anew without another
    // init.
    stats_log_ring_free();
    EXPECT_EQ(drain(), "");
    stats_log_ring_add(line("line 2"));
    EXPECT_EQ(drain(), "line 2\n");
}

}  // namespace
