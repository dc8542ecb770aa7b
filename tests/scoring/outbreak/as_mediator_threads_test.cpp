// Eight scoring threads feed the intake while another thread feeds signature changes and the
// worker re-judges; every message comes back exactly once, also when the filter shuts down in
// the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "tests/scoring/outbreak/as_support.h"

using namespace as_test;

namespace {

const char *const kTexts[] = {"QUJD", "QUJE", "QUJF", "QUJG", "QUJH"};

class MediatorThreads : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        vq_clock_install(nullptr);  // the worker's timers run on the real clock here
        set("fx stall time limit", "0");
        // Room for every message: a drop from a full queue is the one loss the count would see.
        set("fx input queue limit", "1000000");
    }
    // Scoring threads, until the limit or the mediator is gone: each message carries two of the texts at low
    // or high scores.
    void score(int thread, int limit) {
        for (int i = 0; i < limit; ++i) {
            AS_mediator *m = AS_mediator_borrow();
            if (!m) return;
            AS_sig e[2] = {entry(kTexts[i % 5], 10, i % 4 == 0 ? 90 : 10),
                           entry(kTexts[(i + thread) % 5], 20, 5)};
            std::string raw = std::to_string(thread) + ":" + std::to_string(i);
            AS_build_msg(m, raw.data(), raw.size(), e, 2, 50);
            AS_mediator_return();
            given_.fetch_add(1);
        }
    }
    void feed(std::atomic<bool> &stop) {
        for (uint32_t i = 0; !stop.load(); ++i) {
            AS_feed_current(kTexts[i % 5], 10, i % 3 == 0 ? 95 : 20, 1, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    void check_once() {
        EXPECT_EQ(host().total.load(), given_.load());
        std::lock_guard<std::mutex> hold(host().mu);
        std::set<std::string> seen;
        for (const std::string &r : host().released) EXPECT_TRUE(seen.insert(r).second) << r;
        for (const Reverdict &r : host().reverdicts) EXPECT_TRUE(seen.insert(r.raw).second) << r.raw;
    }
    std::atomic<int> given_{0};
};

TEST_F(MediatorThreads, IntakeFeedAndWorkerTogether) {
    AS_mediator *m = make();
    ASSERT_EQ(init_stall(m), 1);
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(stop); });
    std::vector<std::thread> scorers;
    for (int t = 0; t < 8; ++t) scorers.emplace_back([this, t] { score(t, 400); });
    for (std::thread &s : scorers) s.join();
    // The feed goes on until the worker has re-judged something (bounded: a slow sanitizer run
    // on a loaded machine takes its time).
    for (int i = 0; i < 1000 && host().reverdict_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    feeder.join();
    EXPECT_GT(host().reverdict_count(), 0u);
    char *text = AS_stats_text(m);
    EXPECT_NE(text, nullptr);
    std::free(text);
    EXPECT_EQ(AS_shutdown(m), 1);
    check_once();
}

TEST_F(MediatorThreads, ShutdownInTheMiddle) {
    AS_mediator *m = make();
    ASSERT_EQ(init_stall(m), 1);
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(stop); });
    std::vector<std::thread> scorers;
    for (int t = 0; t < 8; ++t) scorers.emplace_back([this, t] { score(t, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(AS_shutdown_current(), 1);
    for (std::thread &s : scorers) s.join();
    stop = true;
    feeder.join();
    EXPECT_GT(given_.load(), 0);
    check_once();
}

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

// The same through the scoring export: each message carries the envelope address's splash hit
// at 100 under a threshold of 110, so it is remembered until the feed turns that signature bad.
TEST_F(MediatorThreads, ScoringExportsFeedTheIntake) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0xC0000201, 100), 0);
    sigstore_ip_sort_rows(t->ipv4);
    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, t));
    set("supported engines mask", "0x10000");
    set("use envelope for ip information", "yes");
    set("fx engine list", "17");
    ASSERT_EQ(VQ_Tarv_FXM_Init(on_reverdict, on_release, &host()), 0);
    ASSERT_EQ(init_stall(AS_mediator_current()), 1);
    // The splash signature's text, from one scored header.
    const std::string raw = "Subject: hi\r\n\r\nhello\r\n";
    std::string key;
    {
        api_host::Message m = api_host::make(raw);
        api_host::set_ipv4(m, "192.0.2.1");
        int score = 0;
        char *header = nullptr;
        VQ_Tarv_ScoreMessage(&m, nullptr, 0, 110, &score, &header, nullptr);
        std::string h = header ? header : "";
        VQ_Tarv_Free(header);
        size_t at = h.find(" p=");
        ASSERT_NE(at, std::string::npos) << h;
        key = h.substr(at + 3, h.find(':', at) - at - 3);
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            AS_feed_current(key.c_str(), 17, i % 2 ? 120 : 100, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> scorers;
    for (int n = 0; n < 8; ++n) {
        scorers.emplace_back([&, n] {
            for (int i = 0; i < 100; ++i) {
                std::string text = raw + std::to_string(n) + ":" + std::to_string(i) + "\r\n";
                api_host::Message m = api_host::make(text);
                api_host::set_ipv4(m, "192.0.2.1");
                int score = 0;
                VQ_Tarv_ScoreMessage(&m, text.data(), static_cast<uint32_t>(text.size()), 110, &score,
                                     nullptr, nullptr);
                EXPECT_EQ(score, 100);
            }
        });
    }
    for (std::thread &s : scorers) s.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    feeder.join();
    EXPECT_EQ(AS_shutdown_current(), 1);
    // The first message of all was scored without a raw copy: it never reached the filter.
    EXPECT_EQ(host().total.load(), 800);
    EXPECT_GT(host().reverdict_count(), 0u);
    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, hotset_engine_tables_new()));
}

}  // namespace
