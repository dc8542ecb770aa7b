/*
 * Runs the outbreak filter under test with a settable clock for seconds and a recording host for
 * both callbacks. The Engine fixture boots once per suite and, around each test, installs the
 * clock, empties the host and withdraws changed keys. Store adds a mediator without a worker:
 * add() builds a message record and hands it to the filter, whose callbacks copy what comes back
 * into the shared Host. Settings must be made before the mediator's first use, which pins the
 * configuration and copies limits from it.
 */
#pragma once
// Helpers for the outbreak-filter tests: the engine booted over the fake host, a settable clock,
// a counting host for both callbacks, and intake entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "scoring/outbreak/as_mediator.h"
#include "scoring/outbreak/as_queue.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

namespace as_test {

// Shared by the whole process and not reset between tests, so a test takes its start from
// fake_now() and adds to it instead of assuming the initial value.
inline std::atomic<int64_t> &clock_value() {
    static std::atomic<int64_t> now{1000000};
    return now;
}
inline int64_t fake_now() {
    return clock_value().load();
}
// Wall-clock seconds from the test; milliseconds and sleeps stay real, so the worker's passes
// run as usual.
inline const vq_clock *fake_clock() {
    // Static because vq_clock_install() is given its address. The lambdas capture nothing and so
    // convert to plain function pointers.
    static const vq_clock clock{fake_now,
                                [] {
                                    return static_cast<int64_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
                                },
                                [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
    return &clock;
}

// Holds copies of everything, so a test can inspect it after the callback's arguments are gone.
// The thread id tells whether the callback ran on the test's thread or on another.
struct Reverdict {
    uint32_t score;
    std::string header;
    std::string raw;
    std::string result;
    std::thread::id thread;
};

// What the host was handed back.
struct Host {
    std::mutex mu;
    std::vector<std::string> released;
    std::vector<Reverdict> reverdicts;
    // Counts both kinds of callback together, and being atomic it can be read without the mutex.
    std::atomic<int> total{0};

    void clear() {
        std::lock_guard<std::mutex> hold(mu);
        released.clear();
        reverdicts.clear();
        total = 0;
    }
    // Takes the mutex, which is not recursive, so it must not be called while mu is held.
    size_t release_count() {
        std::lock_guard<std::mutex> hold(mu);
        return released.size();
    }
    size_t reverdict_count() {
        std::lock_guard<std::mutex> hold(mu);
        return reverdicts.size();
    }
};

inline Host &host() {
    static Host h;
    return h;
}

// The length bounds the copy because the raw bytes carry no terminator.
inline int on_release(void *user, const void *raw, size_t length) {
    EXPECT_EQ(user, &host());
    std::lock_guard<std::mutex> hold(host().mu);
    host().released.emplace_back(static_cast<const char *>(raw), length);
    ++host().total;
    return 0;
}

inline int on_reverdict(uint32_t score, const char *header, VQ_Tarv_Result *result, const void *raw,
                        size_t length, void *user) {
    EXPECT_EQ(user, &host());
    // Serialized before the lock is taken, and freed only after the push_back has copied the text.
    // The result itself is not freed here.
    char *serialized = result ? VQ_Tarv_Serialize_Result(result) : nullptr;
    std::lock_guard<std::mutex> hold(host().mu);
    host().reverdicts.push_back(Reverdict{score, header ? header : "<null>",
                                          std::string(static_cast<const char *>(raw), length),
                                          serialized ? serialized : "<null>", std::this_thread::get_id()});
    VQ_Tarv_Free(serialized);
    ++host().total;
    return 0;
}

// The text field starts zeroed and the copy is bounded by its size: "QUJD" is followed by zeros,
// while a text that fills the field leaves no terminator.
inline AS_sig entry(const char *text, uint32_t engine, uint32_t score) {
    AS_sig e{};
    e.engine = engine;
    e.score = score;
    std::memcpy(e.text, text, strnlen(text, sizeof e.text));
    return e;
}

// Waits up to five seconds for the condition.
template <typename F>
bool eventually(F &&done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, so that a condition met during the final sleep still counts.
    return done();
}

// The engine booted once per suite; keys changed by a test are withdrawn after it.
class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cfe_test::capture_logs();
        api_host::boot();
    }
    static void TearDownTestSuite() {
        api_host::shut_down();
        cfe_test::stop_capture();
    }
    void SetUp() override {
        vq_clock_install(fake_clock());
        host().clear();
        cfe_test::clear_logs();
    }
    void TearDown() override {
        // Comes first, while the fake clock and the test's settings are still in place.
        AS_shutdown_current();
        vq_clock_install(nullptr);
        for (const std::string &key : changed_) {
            // set() does not record which source accepted the key, so it is withdrawn from all
            // three.
            for (uint32_t source : {CFE_SRC_USER, CFE_SRC_ACF, CFE_SRC_FILE})
                cfe_test::commit_one(source, key.c_str(), nullptr, false);
        }
        changed_.clear();
    }
    // Some keys come from downloaded configuration only.
    void set(const char *key, const char *value) {
        // Noted before any attempt, so the teardown covers the key whatever the outcome. The first
        // source that accepts the value ends the search; if none does, the test is marked failed
        // but runs on.
        changed_.emplace_back(key);
        for (uint32_t source : {CFE_SRC_USER, CFE_SRC_ACF, CFE_SRC_FILE})
            if (cfe_test::commit_one(source, key, value, false).result == CFE_OK) return;
        ADD_FAILURE() << key << " refused " << (value ? value : "<null>");
    }
    // A mediator with the counting host's callbacks and no worker.
    static AS_mediator *make() {
        AS_mediator *m = AS_create();
        EXPECT_NE(m, nullptr);
        if (m) AS_set_callbacks(m, on_reverdict, on_release, &host());
        return m;
    }

  private:
    std::vector<std::string> changed_;
};

// A mediator without a worker, driven directly on the test thread (pinned for its settings).
class Store : public Engine {
  protected:
    void TearDown() override {
        // Entered only if the test used mediator(), hence the flag. The base teardown runs last,
        // so the mediator is destroyed before the clock is restored and the keys are withdrawn.
        if (pinned_) cfg_pin_leave();
        if (m_) AS_destroy(m_);
        m_ = nullptr;
        Engine::TearDown();
    }
    // The mediator, made after the test's settings so that this thread's pin sees them.
    AS_mediator *mediator() {
        if (!m_) {
            cfg_pin_enter();
            pinned_ = true;
            m_ = make();
            // The limits are copied once. A later set() does not reach them, so tests that vary a
            // limit midway assign the mediator's field directly.
            const cfg_table_t *t = cfg_current();
            m_->skip_age_limit = static_cast<int32_t>(t->fx_skiplist_age_limit);
            m_->skip_msg_limit = t->fx_skiplist_msg_limit;
            m_->queue_limit = t->fx_input_queue_limit;
        }
        return m_;
    }
    AS_msg *record(const std::string &raw, const std::vector<AS_sig> &entries, uint32_t threshold = 50) {
        AS_mediator *m = mediator();
        auto *msg = static_cast<AS_msg *>(vq_pool_alloc(m->message_pool));
        EXPECT_NE(msg, nullptr);
        msg->raw = static_cast<char *>(std::malloc(raw.size()));
        std::memcpy(msg->raw, raw.data(), raw.size());
        msg->raw_len = raw.size();
        msg->complete = 1;
        msg->threshold = threshold;
        msg->sig_count = static_cast<uint32_t>(entries.size());
        // One spare element keeps the allocation size above zero for a message without signatures.
        msg->entries = static_cast<AS_sig *>(std::malloc(sizeof(AS_sig) * (entries.size() + 1)));
        for (size_t i = 0; i < entries.size(); ++i) {
            msg->entries[i] = entries[i];
            msg->max_score = std::max(msg->max_score, entries[i].score);
        }
        // Age counts from here. With the clock at 1000, a message added at 300 survives an age
        // limit of 700, as 300 + 700 is not below 1000, but goes at 600.
        msg->added = fake_now();
        return msg;
    }
    // Gives 1 when the message is tracked, and 0 when no signature of it was, in which case the
    // host has already got it back.
    int add(const std::string &raw, const std::vector<AS_sig> &entries, uint32_t threshold = 50) {
        return AS_add_msg(mediator(), record(raw, entries, threshold));
    }
    // Reads m_ directly, so mediator() or add() must have run before; the same holds for
    // indexed().
    uint32_t row(int32_t r, uint32_t engine = 0) { return AS_counter_get(m_->counters, engine, r); }
    // Looks up by the derived key, not the text: engines 10 and 22 with "QUJD" reach one entry.
    // Null means either that no key could be built or that nothing is indexed under it.
    AS_sig *indexed(const char *text, uint32_t engine) {
        AS_sig probe = entry(text, engine, 0);
        unsigned char key[AS_KEY_MAX];
        size_t len = sizeof key;
        AS_sig *found = nullptr;
        if (as_sig_key(&probe, key, &len) != 0) return nullptr;
        return vq_hashtable_find(&m_->sig_index, key, len, &found) == VQ_HT_OK ? found : nullptr;
    }

    AS_mediator *m_ = nullptr;
    bool pinned_ = false;
};

}  // namespace as_test
