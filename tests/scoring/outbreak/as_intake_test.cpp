// The intake behind the scoring exports: which messages reach the filter, which come straight
// back, and a re-verdict of a scored message through the worker.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "tests/scoring/outbreak/as_support.h"

using namespace as_test;

namespace {

const char kMessage[] = "Subject: hi\r\n\r\nhello\r\n";

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

class Intake : public Engine {
  protected:
    void TearDown() override {
        ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, hotset_engine_tables_new()));
        Engine::TearDown();
    }
    // The envelope address 192.0.2.1 gives a splash hit at the level given (the analysis adds it
    // only at the ceiling, 100).
    void envelope_level(uint16_t level) {
        hotset_engine_tables_t *t = hotset_engine_tables_new();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0xC0000201, level), 0);
        sigstore_ip_sort_rows(t->ipv4);
        ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, t));
        set("supported engines mask", "0x10000");
        set("use envelope for ip information", "yes");
        set("fx engine list", "17");
    }
    int score(api_host::Message &m, int32_t threshold, std::string *header = nullptr,
              bool with_score = true) {
        int s = -1;
        char *h = nullptr;
        EXPECT_EQ(VQ_Tarv_ScoreMessage(&m, kMessage, sizeof kMessage - 1, threshold,
                                       with_score ? &s : nullptr, header ? &h : nullptr, nullptr),
                  0);
        if (header) *header = h ? h : "";
        VQ_Tarv_Free(h);
        return s;
    }
    static void start() {
        ASSERT_EQ(VQ_Tarv_FXM_Init(on_reverdict, on_release, &host()), 0);
        ASSERT_EQ(init_stall(AS_mediator_current()), 1);
    }
};

TEST_F(Intake, MessagesThatComeStraightBack) {
    // Splash alone: the fingerprint engines would give every body a hit.
    set("supported engines mask", "0x10000");
    api_host::Message m = api_host::make(kMessage);
    // No mediator: nothing is handed back.
    score(m, 50);
    EXPECT_EQ(host().total, 0);
    start();
    // No score pointer: never seen by the filter.
    score(m, 50, nullptr, false);
    EXPECT_EQ(host().total, 0);
    // No hits.
    score(m, 50);
    EXPECT_EQ(host().released, std::vector<std::string>{kMessage});
    envelope_level(100);
    api_host::set_ipv4(m, "192.0.2.1");
    // Flurrix off, then live signature checking on: back at once, though the hit lies below the
    // threshold.
    set("enable flurrix", "no");
    EXPECT_EQ(score(m, 110), 100);
    EXPECT_EQ(host().release_count(), 2u);
    set("enable flurrix", "yes");
    set("perform live signature checking", "yes");
    score(m, 110);
    EXPECT_EQ(host().release_count(), 3u);
    set("perform live signature checking", "no");
    // A hit at the threshold is not remembered.
    score(m, 100);
    EXPECT_EQ(host().release_count(), 4u);
    EXPECT_EQ(host().reverdict_count(), 0u);
    EXPECT_EQ(AS_counter_get(AS_mediator_current()->counters, 0, AS_ROW_NUM_MSGS), 0u);
}

TEST_F(Intake, ScoredMessageIsReverdictedWhenItsSignatureTurnsBad) {
    set("fx stall time limit", "0");
    envelope_level(100);  // before the worker pins its configuration
    start();
    api_host::Message m = api_host::make(kMessage);
    api_host::set_ipv4(m, "192.0.2.1");
    std::string header;
    EXPECT_EQ(score(m, 110, &header), 100);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(header, match, std::regex(" p=([^ :]+):17"))) << header;
    const std::string key = match[1].str();
    ASSERT_TRUE(
        eventually([] { return AS_counter_get(AS_mediator_current()->counters, 0, AS_ROW_NUM_MSGS) == 1; }));
    EXPECT_EQ(host().total, 0);
    ASSERT_EQ(AS_feed_current(key.c_str(), 17, 120, 0, 0), 1);
    ASSERT_TRUE(eventually([] { return host().reverdict_count() == 1; }));
    std::lock_guard<std::mutex> hold(host().mu);
    const Reverdict &r = host().reverdicts[0];
    EXPECT_EQ(r.score, 120u);
    EXPECT_EQ(r.raw, kMessage);
    EXPECT_NE(r.header.find(" sm=0 "), std::string::npos) << r.header;
    EXPECT_NE(r.header.find("p=" + key + ":17"), std::string::npos) << r.header;
    EXPECT_EQ(host().released.size(), 0u);
}

}  // namespace
