// The front end's handlers and hit recording, called directly with a stand-in run, and the
// road over an empty host message with stand-in services.
#include "scoring/road.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "analysis/pinnix_analysis.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "scoring/bootstrap.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Receives the store being built and the category table that SetUp passes as the user pointer; the
// bool result goes back to hotset_swap.
bool put_categories(hotset_store *store, void *user) {
    return hotset_store_set_categories(store, static_cast<hotset_category_table_t *>(user));
}

// Runs the hit recorder and handlers against a real store holding categories 3, 5 and 7 and a
// score ceiling of 90. ctx_ points at the fixture's own config and record, so a test changes
// config_ or record_ directly and the next call sees it.
class RecordHit : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = std::make_unique<cfg_table_t>();
        // All settings start at zero, so only the ones a test sets can influence the result.
        memset(static_cast<void *>(config_.get()), 0, sizeof(cfg_table_t));
        config_->score_ceiling = 90;
        db_ = hotset_db_create();
        ASSERT_NE(db_, nullptr);
        hotset_category_table_t *t = hotset_category_table_new();
        ASSERT_NE(t, nullptr);
        for (uint32_t n : {3u, 5u, 7u}) {
            std::string name = "cat" + std::to_string(n);
            vq_string v{name.data(), name.size()};
            ASSERT_TRUE(hotset_category_table_add(t, n, &v));
        }
        ASSERT_TRUE(hotset_category_table_finish(t));
        ASSERT_TRUE(hotset_swap(db_, nullptr, put_categories, t));
        // The reference is taken after the swap, so it sees the categories; TearDown gives it back
        // before the database is destroyed.
        store_ = hotset_acquire(db_);
        msgstats_init(&record_, nullptr, 0, nullptr);
        ctx_ = analysis_context{};
        ctx_.store = store_;
        ctx_.config = config_.get();
        ctx_.record = &record_;
        run_ = pinnix_run{};
    }
    void TearDown() override {
        msgstats_free(&record_);
        hotset_release(store_);
        hotset_db_destroy(db_);
    }
    // Builds one signature and records it. A scored hit carries a verdict with the given level and
    // category, an unscored one a null verdict. The verdict points at a local, so it is valid only
    // during the call.
    void hit(uint32_t engine, const char *hash, bool scored, uint32_t level = 0, uint32_t category = 0,
             uint32_t sub = 0, const char *source = nullptr, bool silent = false,
             const char *extra = nullptr) {
        pinnix_signature s;
        pinnix_signature_init_texts(&s, engine, hash, source, extra);
        s.silent = silent;
        pinnix_signature_disposition d{level, category, sub, 0};
        s.verdict = scored ? &d : nullptr;
        EXPECT_TRUE(msgstats_record_hit(&s, &ctx_, &run_));
    }
    std::unique_ptr<cfg_table_t> config_;
    hotset_db *db_ = nullptr;
    hotset_store *store_ = nullptr;
    VQ_Tarv_MsgStats record_;
    analysis_context ctx_;
    pinnix_run run_;
};

// Expected results around the ceiling of 90: a level of exactly 90 sets final and halts the run,
// while 50 and 95 do neither. With favor analysis on, 90 still sets final but the run goes on.
TEST_F(RecordHit, ScoreCeilingTable) {
    struct Case {
        uint32_t level;
        uint32_t score;
        uint32_t final;
        uint8_t halted;
        uint32_t favor;
    } cases[] = {{95, 95, 0, 0, 0}, {90, 90, 1, 1, 0}, {90, 90, 1, 0, 1}, {50, 50, 0, 0, 0}};
    for (const Case &c : cases) {
        // The record and run start afresh for each case, otherwise the score, the hit counts and
        // the halted flag of the previous case would carry over. ctx_ needs no change because it
        // points at the same record object.
        msgstats_free(&record_);
        msgstats_init(&record_, nullptr, 0, nullptr);
        run_ = pinnix_run{};
        config_->favor_analysis = c.favor;
        hit(8, "h", true, c.level, 3);
        EXPECT_EQ(record_.score, c.score) << c.level;
        EXPECT_EQ(record_.final, c.final) << c.level;
        EXPECT_EQ(run_.halted, c.halted) << c.level;
        EXPECT_EQ(record_.hits_whiplash, 1u);
        EXPECT_EQ(record_.scored_hit_count, 1u);
    }
}

TEST_F(RecordHit, UnrankedCategoriesKeepTheGreaterNumber) {
    hit(8, "a", true, 10, 3, 1);
    EXPECT_EQ(record_.category, 3u);
    hit(9, "b", true, 10, 5, 2);
    EXPECT_EQ(record_.category, 5u);
    EXPECT_EQ(record_.subcategory, 2u);
    // A lower category arriving later changes neither the category nor, as the next check on it
    // shows, the sub-category: 5 and 2 stay in place.
    hit(9, "c", true, 10, 3, 9);
    EXPECT_EQ(record_.category, 5u);
    hit(9, "d", true, 10, 5, 4);  // same category: sub-category stays
    EXPECT_EQ(record_.subcategory, 2u);
    hit(9, "e", true, 10, 99, 4);  // unknown category: no change
    EXPECT_EQ(record_.category, 5u);
    // The four hits of engine 9 all count, including the one whose category is unknown.
    EXPECT_EQ(record_.hits_mishmash, 4u);
}

TEST_F(RecordHit, TheOverridableWhitelistRecordsOnlyVirusHits) {
    record_.overridable_whitelist = 1;
    hit(8, "spam", true, 80, 3);
    // An unscored hit is dropped as well, so both hit arrays stay empty.
    hit(8, "plain", false);
    EXPECT_EQ(record_.scored_hit_count, 0u);
    EXPECT_EQ(record_.unscored_hit_count, 0u);
    EXPECT_EQ(record_.score, 0u);
    hit(8, "virus", true, 80, 7);
    EXPECT_EQ(record_.scored_hit_count, 1u);
    EXPECT_EQ(record_.score, 80u);
    // With favor analysis every hit is recorded, but only category 7 raises the score.
    config_->favor_analysis = 1;
    // Level 85 is above the current 80, so the unchanged score below shows that category 3 was
    // held back, not that it was too low.
    hit(8, "spam2", true, 85, 3);
    EXPECT_EQ(record_.scored_hit_count, 2u);
    EXPECT_EQ(record_.score, 80u);
}

TEST_F(RecordHit, ArraysSourcesMaskAndRescan) {
    std::string source(300, 's');
    hit(22, "cx", true, 20, 3, 0, source.c_str());
    hit(10, "rx", false);
    // A silent hit goes to its own array even with a verdict, which is why the scored count below
    // stays at 1.
    hit(8, "sx", true, 99, 3, 0, nullptr, true);
    ASSERT_EQ(record_.scored_hit_count, 1u);
    EXPECT_EQ(record_.scored_hits[0].source_length, 300u);
    // The record keeps the full length of 300 but only the first 255 characters of the text.
    EXPECT_EQ(strlen(record_.scored_hits[0].source), 255u);
    EXPECT_EQ(record_.unscored_hit_count, 1u);
    EXPECT_EQ(record_.silent_hit_count, 1u);
    EXPECT_EQ(record_.hits_chipotle, 1u);
    record_.engine_mask = 0;  // no engine may raise the score
    hit(14, "u", true, 60, 3);
    EXPECT_EQ(record_.hits_ultra, 1u);
    EXPECT_EQ(record_.score, 99u);  // the silent hit with a verdict raised it earlier
    hit(30, "o", true, 1, 3);
    EXPECT_EQ(record_.hits_other, 1u);
    EXPECT_EQ(record_.rescan, 0u);
    pinnix_signature s;
    pinnix_signature_init_texts(&s, 8, "r", nullptr, nullptr);
    // The last field asks for a rescan; the helper above passes 0 there, so the flag was still
    // clear until now.
    pinnix_signature_disposition d{1, 3, 0, 1};
    s.verdict = &d;
    // The recorder accepts a null run for this hit, whose level of 1 is far from the ceiling.
    msgstats_record_hit(&s, &ctx_, nullptr);
    EXPECT_EQ(record_.rescan, 1u);
}

TEST_F(RecordHit, AThousandHitsAreAllKept) {
    // Each name is a temporary that ends with its call, so the comparison below holds only if the
    // record keeps its own copy of the text.
    for (int i = 0; i < 1000; ++i) hit(8, std::to_string(i).c_str(), true, 1, 3);
    ASSERT_EQ(record_.scored_hit_count, 1000u);
    EXPECT_STREQ(record_.scored_hits[999].name, "999");
}

TEST_F(RecordHit, EngineLimitCountsByDescriptor) {
    // With a limit of 3, the third report (i == 2) reaches it.
    config_->engine_signature_limits[22] = 3;
    const pinnix_engine *chipotle = pinnix_engine_by_id(22);
    ASSERT_NE(chipotle, nullptr);
    for (int i = 0; i < 5; ++i) {
        run_.state = PINNIX_RUN_STATE_REPORT;
        // Cleared on each pass to show which report halts the run: only the third does. Later
        // reports do not halt again, while engine_limit_reached stays set and all five hits are
        // still recorded.
        run_.halted = 0;
        pinnix_signature s;
        std::string name = "c" + std::to_string(i);
        pinnix_signature_init_texts(&s, 22, name.c_str(), nullptr, nullptr);
        pinnix_signature_report report{&s, nullptr, nullptr, nullptr};
        uint64_t counters[3] = {};
        EXPECT_TRUE(
            road_on_signature_report(&report, chipotle, nullptr, nullptr, true, counters, &ctx_, &run_));
        EXPECT_EQ(run_.halted, i == 2 ? 1 : 0) << i;
        EXPECT_EQ(record_.engine_limit_reached, i >= 2 ? 1u : 0u) << i;
    }
    EXPECT_EQ(record_.unscored_hit_count, 5u);
    // A report without a descriptor counts against no engine; a repeated one is not recorded.
    msgstats_free(&record_);
    msgstats_init(&record_, nullptr, 0, nullptr);
    pinnix_signature s;
    pinnix_signature_init_texts(&s, 17, "ip", nullptr, nullptr);
    pinnix_signature_report report{&s, nullptr, nullptr, nullptr};
    // The fifth argument is true in the loop above and false here, which marks the repeat. The
    // handler also takes a null descriptor and null counters.
    EXPECT_TRUE(road_on_signature_report(&report, nullptr, nullptr, nullptr, false, nullptr, &ctx_, &run_));
    EXPECT_EQ(record_.unscored_hit_count, 0u);
    EXPECT_EQ(record_.engine_limit_reached, 0u);
}

TEST_F(RecordHit, EnvelopeTokensAndEmptyAddresses) {
    vq_ip zero4{};
    zero4.kind = VQ_IP_V4;
    // An address of all zeros counts as no address even though its kind is set. The bulk flag
    // comes from the second argument and is stored regardless.
    EXPECT_TRUE(road_on_envelope(&zero4, true, &ctx_, &run_));
    EXPECT_EQ(record_.bulk_sender, 1u);
    vq_ip zero6{};
    zero6.kind = VQ_IP_V6;
    EXPECT_TRUE(road_on_envelope(&zero6, false, &ctx_, &run_));
    EXPECT_EQ(record_.sender_ip_text->len, 0u);
    EXPECT_EQ(record_.sender_ip_type, 0u);
    // Without the IP-signature contexts the encoder gives nothing: no token, signature or type.
    vq_ip one{};
    one.kind = VQ_IP_V4;
    one.v4 = 0x0A000001;
    EXPECT_TRUE(road_on_envelope(&one, false, &ctx_, &run_));
    EXPECT_EQ(record_.sender_ip_text->len, 0u);
    EXPECT_EQ(record_.sender_ip_signature->len, 0u);
    EXPECT_EQ(record_.sender_ip_type, 0u);
    EXPECT_TRUE(road_on_envelope(nullptr, false, &ctx_, &run_));
}

// The client step halts on the record's mode alone: the entity is null in both calls, and a fresh
// run separates the two results.
TEST_F(RecordHit, SenderModeHaltsAtTheClientStep) {
    record_.mode = MSGSTATS_MODE_SENDER;
    EXPECT_TRUE(road_on_entity(nullptr, nullptr, &ctx_, &run_));
    EXPECT_EQ(run_.halted, 1);
    run_ = pinnix_run{};
    record_.mode = MSGSTATS_MODE_MESSAGE;
    EXPECT_TRUE(road_on_entity(nullptr, nullptr, &ctx_, &run_));
    EXPECT_EQ(run_.halted, 0);
}

TEST_F(RecordHit, ProcessingTimeLimit) {
    capture_logs();
    // The limit is inclusive: 1,200,000,000 microseconds, or 20 minutes, passes without a log
    // line. One microsecond more is logged, yet stored unclamped.
    EXPECT_EQ(road_store_processing_time(&record_, 1200000000u), 1200000000u);
    EXPECT_TRUE(lines_with_code(2881).empty());
    road_store_processing_time(&record_, 1200000001u);
    auto lines = lines_with_code(2881);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Processing time out of range: 1200000001");
    EXPECT_EQ(record_.processing_time_us, 1200000001u);
    stop_capture();
}

// ---- The road over the real bootstrap ----

int g_stats_calls = 0, g_track_calls = 0, g_analysed = 0;
void stats_standin(const VQ_Tarv_MsgStats *) {
    ++g_stats_calls;
}
int track_standin(VQ_Tarv_MsgStats *, void *) {
    ++g_track_calls;
    return 1;
}
// Setting final here, ahead of the counting callback, is what makes the road skip that callback
// and the analysis.
void whitelist_callback(void *, VQ_Tarv_MsgStats *r) {
    r->final = 1;
}
void late_callback(void *, VQ_Tarv_MsgStats *) {}
void counting_callback(void *, VQ_Tarv_MsgStats *) {
    ++g_analysed;
}

// The order matters: services and callbacks are set up before the first message, because scoring
// closes registration until scoring_shutdown.
TEST(Road, AFinalFlagSkipsTheAnalysisButNotStatisticsOrTracking) {
    capture_logs();
    scoring_services services{};
    services.stats_add_message = stats_standin;
    services.sigtrack_append_message = track_standin;
    scoring_services_install(&services);
    // The directory does not exist, and the bootstrap still succeeds.
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
    check_callback_register(whitelist_callback);
    check_callback_register(whitelist_callback);  // ignored
    check_callback_register(counting_callback);
    size_t n = 0;
    check_callbacks(&n);
    EXPECT_EQ(n, 2u);

    cfg_pin_enter();
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.mode = MSGSTATS_MODE_MESSAGE;
    analyse_message(nullptr, nullptr, nullptr, &r, 1);
    EXPECT_EQ(g_analysed, 0);  // the later callback was skipped
    EXPECT_EQ(g_stats_calls, 1);
    EXPECT_EQ(g_track_calls, 1);
    EXPECT_EQ(lines_with_code(2431).size(), 1u);
    EXPECT_EQ(r.complete, 0u);  // no analysis ran
    msgstats_free(&r);

    // Registering once scoring began is refused.
    check_callback_register(late_callback);
    auto refused = lines_with_code(2966);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].facility, "CORE");
    check_callbacks(&n);
    EXPECT_EQ(n, 2u);
    cfg_pin_leave();

    scoring_shutdown();
    check_callback_register(late_callback);  // a fresh start may register again
    check_callbacks(&n);
    // The shutdown reopened registration but kept the two earlier callbacks, so the new one makes
    // three.
    EXPECT_EQ(n, 3u);
    *cfe_bootstrap_flag() = 0;
    cfe_shutdown();
    scoring_services_install(nullptr);
    stop_capture();
}

}  // namespace
