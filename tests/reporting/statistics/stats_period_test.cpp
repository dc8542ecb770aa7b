// The per-message accounting and the counters: size classes, scores, whitelist entries,
// categories, content categories, counters while stopping, and periods across folds and
// threads.
#include "reporting/statistics/stats_period.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Messages and counter bumps go in through stats_add_message and the stats_counter calls and come
// out in the arrays of the period that a fold fills, where the tests check them by index. The
// fixture brings up the configuration engine, its defaults, a pin and the accounting in that
// order, and takes them down in reverse. Folded folds when it is made and keeps the period open
// for reading until it leaves scope, so what a test wants counted must be added before it.
struct Record {
    explicit Record(uint32_t size_kib = 0, uint32_t score = 0) {
        msgstats_init(&r, nullptr, 0, nullptr);
        r.size_kib = size_kib;
        r.score = score;
    }
    ~Record() { msgstats_free(&r); }
    VQ_Tarv_MsgStats r;
};

// The period after a fold, read as the report reads it.
struct Folded {
    // Each use makes a new fold, so a test that goes on to reset or stop the accounting puts its
    // first Folded in an inner block, which ends the read before the next step.
    Folded() {
        stats_period_fold();
        p = stats_period_read_begin();
    }
    ~Folded() { stats_period_read_end(); }
    const stats_period *operator->() const { return p; }
    const stats_period *p;
};

class StatsPeriod : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent-tarvik", '/'), 0);
        cfe_load_defaults();
        cfg_pin_enter();
        stats_accounting_start();
    }
    void TearDown() override {
        stats_accounting_stop();
        cfg_pin_leave();
        cfe_engine_stop();
        stop_capture();
    }
    static void set_sizes(const char *value) {
        cfg_pin_leave();
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "statistics message sizes", value).result, CFE_OK);
        cfg_pin_enter();
    }
    static void add(uint32_t size_kib, uint32_t score = 0) {
        Record rec(size_kib, score);
        stats_add_message(&rec.r);
    }
};

TEST_F(StatsPeriod, DefaultSizeClasses) {
    // The default bounds are 0 1 3 10 30 100 500 1000, and a class runs from its bound up to, but
    // not including, the next: 3 opens class 2, 999 is still in class 6, and 1000 and 5000 share
    // the open last class.
    struct Case {
        uint32_t kib, cls;
    } cases[] = {{0, 0}, {2, 1}, {3, 2}, {999, 6}, {1000, 7}, {5000, 7}};
    for (const Case &c : cases) add(c.kib);
    Folded p;
    ASSERT_EQ(p->size_class_count, 8u);
    std::vector<uint64_t> counts(p->message_count, p->message_count + 8);
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 1, 1, 0, 0, 0, 1, 2}));
    EXPECT_EQ(p->score_count[0], 6);
}

TEST_F(StatsPeriod, UnsortedBoundsAndScoresAbove100) {
    // With descending bounds class 0 would need a size of at least 100 and below 10, which no
    // message has.
    set_sizes("100 10");
    add(5, 127);
    add(50, 100);
    add(100, 3);
    Folded p;
    ASSERT_EQ(p->size_class_count, 2u);
    // No class range holds any of them: the last class takes all three.
    EXPECT_EQ(p->message_count[0], 0u);
    EXPECT_EQ(p->message_count[1], 3u);
    // Scores above 100 are counted at 100, so 127 joins the real 100.
    EXPECT_EQ(p->score_count[100], 2);
    EXPECT_EQ(p->score_count[3], 1);
    // The per-size tables are flat, row times class count plus class: score 100 in class 1 of 2 is
    // element 201.
    EXPECT_EQ(p->score_sizes[100 * 2 + 1], 2);
}

TEST_F(StatsPeriod, CountersTimesAndWhitelistEntries) {
    Record a(2, 0), b(2, 0);
    a.r.processing_time_us = 300;
    a.r.hits_relish = 2;
    a.r.recipient_count = 3;
    a.r.wl_body_entry = 12;
    b.r.processing_time_us = 500;
    b.r.awl_host_entry = 2;
    b.r.wl_body_entry = 3;
    stats_add_message(&a.r);
    stats_add_message(&b.r);
    Folded p;
    EXPECT_EQ(p->time_sum[1], 800u);
    EXPECT_EQ(p->time_max[1], 500u);
    EXPECT_EQ(p->counter_total[2], 2u);
    EXPECT_EQ(p->counter_total[19], 3u);
    EXPECT_EQ(p->counter_sizes[2 * 8 + 1], 2);
    // Local body is kind 3, backend host kind 5.
    ASSERT_EQ(p->wl_max[3], 12u);
    EXPECT_EQ(p->wl_counts[3][12], 1);
    EXPECT_EQ(p->wl_counts[3][3], 1);
    for (uint32_t e = 4; e < 12; ++e) EXPECT_EQ(p->wl_counts[3][e], 0) << e;
    EXPECT_EQ(p->wl_sizes[3][12 * 8 + 1], 1u);
    EXPECT_EQ(p->wl_max[5], 2u);
    EXPECT_EQ(p->wl_counts[5][2], 1);
}

TEST_F(StatsPeriod, CategoriesAndContentCategories) {
    Record none, typed, first, second;
    typed.r.category = 4;
    typed.r.subcategory = 2;
    // The record owns its list and texts.
    auto owned = [](std::vector<std::string> names) {
        auto *items = static_cast<vq_string *>(std::calloc(names.size(), sizeof(vq_string)));
        for (size_t i = 0; i < names.size(); ++i) items[i] = {vq_strdup(names[i].c_str()), names[i].size()};
        return vq_string_list{items, names.size()};
    };
    first.r.cc_full_abbreviations = owned({"spam", "phish"});
    second.r.cc_full_abbreviations = owned({"phish"});
    const char *phish = second.r.cc_full_abbreviations.items[0].data;
    for (Record *r : {&none, &typed, &first, &second}) stats_add_message(&r->r);
    Folded p;
    ASSERT_GE(p->category_count, 5u);
    // Without a category: row 1, slot 0 and sub-category slot 1.
    EXPECT_EQ(p->category_rows[1][0], 3);
    EXPECT_EQ(p->category_rows[1][1], 3);
    // A category's row and a sub-category's slot are its number plus one, with slot 0 as the row's
    // total: 4 and 2 give row 5, slot 3. The row size of 3 leaves slot 0 out.
    EXPECT_EQ(p->category_rows[5][0], 1);
    ASSERT_EQ(p->category_row_sizes[5], 3u);
    EXPECT_EQ(p->category_rows[5][3], 1);
    ASSERT_EQ(p->content_category_count, 2u);
    EXPECT_STREQ(p->content_categories[0].name, "spam");
    EXPECT_EQ(p->content_categories[0].count, 1u);
    EXPECT_STREQ(p->content_categories[1].name, "phish");
    EXPECT_EQ(p->content_categories[1].count, 2u);
    // The record's texts are copied, not kept.
    EXPECT_NE(p->content_categories[1].name, phish);
}

TEST_F(StatsPeriod, CountersAndStopping) {
    stats_counter_add(24, 2);
    stats_counter_add(24, 3);
    stats_counter_set(31, 40);
    stats_counter_add(99, 1);
    stats_counter_set(38, 1);
    stats_accounting_stopping();
    // While stopping, a set is dropped, so 31 stays at 40, but an add still counts, as 25 shows.
    stats_counter_set(31, 7);
    stats_counter_add(25, 1);
    {
        Folded p;
        EXPECT_EQ(p->api_counters[24], 5);
        EXPECT_EQ(p->api_counters[31], 40);
        EXPECT_EQ(p->api_counters[25], 1);
    }
    stats_accounting_stop();
    // Once stopped, neither the bump nor the message is kept, and the new start begins at serial 1
    // with both at zero.
    stats_counter_add(24, 1);
    add(0);
    stats_accounting_start();
    Folded p;
    EXPECT_EQ(p->api_counters[24], 0);
    EXPECT_EQ(p->score_count[0], 0);
    EXPECT_EQ(p->serial, 1u);
}

TEST_F(StatsPeriod, PeriodsAndTheirSizeClasses) {
    set_sizes("0 10");
    add(1);
    // A new value waits for the next period.
    set_sizes("0 5 50");
    // Under the old bounds 7 is in class 0 together with 1; under the new ones it would be in
    // class 1.
    add(7);
    {
        Folded p;
        ASSERT_EQ(p->size_class_count, 2u);
        EXPECT_EQ(p->message_count[0], 2u);
    }
    stats_period_reset();
    stats_period_set_serial(2);
    add(7);
    Folded p;
    EXPECT_EQ(p->serial, 2u);
    ASSERT_EQ(p->size_class_count, 3u);
    EXPECT_EQ(p->message_count[1], 1u);
    EXPECT_EQ(p->score_count[0], 1);
}

TEST_F(StatsPeriod, AnEndedThreadIsCountedAtTheNextFold) {
    std::thread t([] {
        cfg_pin_enter();
        add(0, 9);
        stats_counter_add(26, 4);
        cfg_pin_leave();
    });
    t.join();
    Folded p;
    EXPECT_EQ(p->score_count[9], 1);
    EXPECT_EQ(p->api_counters[26], 4);
}

}  // namespace
